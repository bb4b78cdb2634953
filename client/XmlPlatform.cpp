#include "client/XmlPlatform.h"

#include <xercesc/util/PlatformUtils.hpp>

namespace Velmora::Net::VmQuorvane::Client {

namespace {

bool xmlPlatformInitialised = false;

} // namespace

void initXmlPlatform() {
    if (!xmlPlatformInitialised) {
        xercesc::XMLPlatformUtils::Initialize();
        xmlPlatformInitialised = true;
    }
}

void termXmlPlatform() {
    if (xmlPlatformInitialised) {
        xercesc::XMLPlatformUtils::Terminate();
        xmlPlatformInitialised = false;
    }
}

bool isXmlPlatformInitialised() {
    return xmlPlatformInitialised;
}

} // namespace Velmora::Net::VmQuorvane::Client
