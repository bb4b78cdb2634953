/*
 * Runs one set of checks over a whole family of exception classes by means of GoogleTest's typed
 * suites, so each test body is compiled and run once per listed class. The first suite covers
 * construction, copying and catching; the second covers assignment and has a shorter list. Two
 * plain tests then fix what a typed test can't express: which classes a VmQRVException handler
 * catches, and the default constructor of VmQRVRuntimeException.
 */
#include <gtest/gtest.h>

#include <vmqrv/Exception.h>

#include "transport/Utf8ConversionException.h"

namespace Velmora::Net::VmQuorvane::Client {
namespace {

template <typename T> class ExceptionFamilyTest : public ::testing::Test {};

using FamilyClasses =
    ::testing::Types<Exception, VmQRVException, VmQRVConnectionException, VmQRVProtocolException,
                     VmQRVRuntimeException, VmQRVUnrecognisedException, Utf8ConversionException>;
// The empty third argument selects GoogleTest's default names; without one clang's -Wpedantic
// refuses the macro.
TYPED_TEST_SUITE(ExceptionFamilyTest, FamilyClasses, );

TYPED_TEST(ExceptionFamilyTest, ConstructorsStoreTypeCodeAndMessage) {
    const TypeParam messageOnly(std::string("lost connection"));
    EXPECT_EQ(messageOnly.getType(), 0);
    EXPECT_EQ(messageOnly.getMessage(), "lost connection");

    const TypeParam withType(-2, "Client not Registered with Quorvane");
    EXPECT_EQ(withType.getType(), -2);
    EXPECT_EQ(withType.getMessage(), "Client not Registered with Quorvane");

    const TypeParam copy(withType);
    EXPECT_EQ(copy.getType(), -2);
    EXPECT_EQ(copy.getMessage(), withType.getMessage());
}

TYPED_TEST(ExceptionFamilyTest, SlicedCopyKeepsTypeCodeAndMessage) {
    const TypeParam original(7, "message");
    // Copying into the base class cuts off whatever the derived class adds, so this passes only if
    // the code and message are held in the Exception part.
    const Exception sliced(original);
    EXPECT_EQ(sliced.getType(), 7);
    EXPECT_EQ(sliced.getMessage(), "message");
}

TYPED_TEST(ExceptionFamilyTest, EveryMemberIsCaughtAsException) {
    try {
        throw TypeParam(3, "thrown");
    } catch (const Exception& caught) {
        EXPECT_EQ(caught.getType(), 3);
        EXPECT_EQ(caught.getMessage(), "thrown");
        return;
    }
    FAIL() << "not caught as Exception";
}

// Utf8ConversionException is absent from this suite's class list, so its assignment is not
// exercised here.
template <typename T> class AssignableExceptionTest : public ::testing::Test {};

using AssignableClasses =
    ::testing::Types<Exception, VmQRVException, VmQRVConnectionException, VmQRVProtocolException,
                     VmQRVRuntimeException, VmQRVUnrecognisedException>;
TYPED_TEST_SUITE(AssignableExceptionTest, AssignableClasses, );

TYPED_TEST(AssignableExceptionTest, AssignmentCopiesTypeCodeAndMessage) {
    TypeParam target(1, "old");
    const TypeParam source(-1, "VmQRV Connection failed");
    // Binding the result to a reference lets the next check confirm that assignment returns the
    // target itself and not a copy.
    TypeParam& result = (target = source);
    EXPECT_EQ(&result, &target);
    EXPECT_EQ(target.getType(), -1);
    EXPECT_EQ(target.getMessage(), "VmQRV Connection failed");

    TypeParam& self = target;
    // This is a self-assignment through an alias, which must leave both the code and the message
    // as they were.
    target = self;
    EXPECT_EQ(target.getType(), -1);
    EXPECT_EQ(target.getMessage(), "VmQRV Connection failed");
}

TEST(VmQRVExceptionTest, CatchesEveryDerivedClassButNotAPlainException) {
    // The VmQRVException handler has to stand first: handlers are tried in order, and one for the
    // base Exception would take every class before it. A thrower that throws nothing also gives
    // false.
    const auto caughtAsVmQRVException = [](auto thrower) {
        try {
            thrower();
        } catch (const VmQRVException&) {
            return true;
        } catch (const Exception&) {
            return false;
        }
        return false;
    };
    EXPECT_TRUE(caughtAsVmQRVException([] { throw VmQRVConnectionException("c"); }));
    EXPECT_TRUE(caughtAsVmQRVException([] { throw VmQRVProtocolException("p"); }));
    EXPECT_TRUE(caughtAsVmQRVException([] { throw VmQRVRuntimeException("r"); }));
    EXPECT_TRUE(caughtAsVmQRVException([] { throw VmQRVUnrecognisedException("u"); }));
    EXPECT_TRUE(caughtAsVmQRVException([] { throw Utf8ConversionException("8"); }));
    EXPECT_FALSE(caughtAsVmQRVException([] { throw Exception("plain"); }));
}

TEST(VmQRVRuntimeExceptionTest, DefaultConstructedHasTypeZeroAndEmptyMessage) {
    const VmQRVRuntimeException empty;
    EXPECT_EQ(empty.getType(), 0);
    EXPECT_EQ(empty.getMessage(), "");
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
