/*
 * Checks readTokenFile(), which returns an empty text and sets the token when the file is a
 * private, regular file of one line, and otherwise returns a fault and leaves the token as it was.
 * On Windows the first two tests skip themselves and the third runs; elsewhere it is the other way
 * round.
 */
#include "security/TokenFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Security {
namespace {

constexpr const char* secret = "s3cret-token";

#if defined(_WIN32)
// Who may read a file is a matter of its access control list on Windows, not of its mode bits.
constexpr const char* noModeBits =
    "Windows has no mode bits that keep a file to its owner: its builds refuse every token file";
#endif

TEST(TokenFileTest, ReadsTheTokenWithoutItsLineEnd) {
#if defined(_WIN32)
    // Leaves the test at run time; the code below is still compiled on Windows.
    GTEST_SKIP() << noModeBits;
#endif
    const Testing::TempDir dir;
    // The same file name is written again for each ending, none, LF and CRLF; the token read must
    // come out the same for all three.
    for (const std::string content : {"s3cret-token", "s3cret-token\n", "s3cret-token\r\n"}) {
        const std::string path = dir.write("token", content);
        ::chmod(path.c_str(), 0600);
        std::string token;
        EXPECT_EQ(readTokenFile(path, token), "");
        EXPECT_EQ(token, secret);
    }
}

TEST(TokenFileTest, RefusesAFileThatIsNoPrivateOneLineToken) {
#if defined(_WIN32)
    GTEST_SKIP() << noModeBits;
#endif
    const Testing::TempDir dir;
    // Each file breaks one rule only: those with a wrong mode hold a good token, and those with
    // wrong content have mode 0600. 0602 shows that a write bit alone is enough, and the last
    // content is one byte over the limit, 4097.
    const struct {
        const char* name;
        std::string content;
        mode_t mode;
        std::string fault; // after "the token file PATH"
    } cases[] = {
        {"readable by others", secret, 0644,
         " may be read or changed by others (mode 0644); allow its owner alone (chmod 600)"},
        {"readable by the group", secret, 0640,
         " may be read or changed by others (mode 0640); allow its owner alone (chmod 600)"},
        {"writable by others", secret, 0602,
         " may be read or changed by others (mode 0602); allow its owner alone (chmod 600)"},
        {"empty", "\n", 0600, " holds no token"},
        {"two lines", std::string(secret) + "\nsecond\n", 0600,
         " holds more than one line; a token is one line"},
        {"too large", std::string(maxTokenBytes + 1, 'x'), 0600,
         " is larger than a token of at most 4096 bytes"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write(c.name, c.content);
        ::chmod(path.c_str(), c.mode);
        std::string token = "unchanged";
        const std::string fault = readTokenFile(path, token);
        EXPECT_EQ(fault, "the token file " + path + c.fault) << c.name;
        EXPECT_EQ(token, "unchanged") << c.name;
        // Matters for the files that hold the secret: the fault may name the file but not quote
        // it.
        EXPECT_EQ(fault.find(secret), std::string::npos) << c.name;
    }
    std::string token;
    // The directory itself serves as a path that exists but is no regular file.
    EXPECT_EQ(readTokenFile(dir.path(), token),
              "the token file " + dir.path() + " is not a regular file");
    EXPECT_EQ(readTokenFile(dir.path() + "/missing", token),
              "cannot open the token file " + dir.path() + "/missing: No such file or directory");
}

// A Windows build refuses even a file that holds one well-formed token, and says why; the token
// is left as it was.
TEST(TokenFileTest, WindowsBuildsRefuseEveryTokenFile) {
#if !defined(_WIN32)
    GTEST_SKIP() << "Windows builds only";
#endif
    const Testing::TempDir dir;
    const std::string path = dir.write("token", std::string(secret) + "\n");
    std::string token = "unchanged";
    const std::string fault = readTokenFile(path, token);
    EXPECT_EQ(fault, "the token file " + path +
                         " cannot be used: Windows builds cannot check who may read it "
                         "(VMQRV_TOKEN_FILE is not available on Windows builds)");
    EXPECT_EQ(token, "unchanged");
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Security
