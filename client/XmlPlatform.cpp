/*
 * Pairs Xerces-C start and end behind one flag, so a repeated call of either function does
 * nothing.
 */
#include "client/XmlPlatform.h"

#include <xercesc/util/PlatformUtils.hpp>

#include "xml/LocalCodePage.h"

namespace Velmora::Net::VmQuorvane::Client {

namespace {

bool xmlPlatformInitialised = false;

} // namespace

void initXmlPlatform() {
    if (!xmlPlatformInitialised) {
        xercesc::XMLPlatformUtils::Initialize();
        xmlPlatformInitialised = true;
        Util::setXmlLibraryHeld(true);
    }
}

void termXmlPlatform() {
    if (xmlPlatformInitialised) {
        // Withdrawn before Terminate, so that the mark is not left set while the library shuts
        // down.
        Util::setXmlLibraryHeld(false);
        xercesc::XMLPlatformUtils::Terminate();
        xmlPlatformInitialised = false;
    }
}

bool isXmlPlatformInitialised() {
    return xmlPlatformInitialised;
}

} // namespace Velmora::Net::VmQuorvane::Client
