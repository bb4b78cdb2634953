#ifndef VMQRV_XML_LOCALCODEPAGE_H
#define VMQRV_XML_LOCALCODEPAGE_H

namespace Velmora::Net::VmQuorvane::Util {

// Whether the local code page of the XML library (Xerces-C) writes each of the characters 1 to
// 127 as that one byte, as every ASCII-based code page does; text made only of them then needs
// no transcoder. The code page is the library's, chosen when it is initialised, so the answer is
// asked of its transcoder on every call, except while a caller holds the library initialised
// (setXmlLibraryHeld): the first answer is then kept until the hold ends, since the library
// cannot be terminated and initialised again in between.
bool localCodePageKeepsAscii();

// Tells that the caller holds an initialisation of the XML library from now on (@p held true,
// right after initialising it) or no longer (false, right before terminating it). Holders are
// not counted: the first release ends the hold for all. Not to be called while another thread
// parses.
void setXmlLibraryHeld(bool held);

} // namespace Velmora::Net::VmQuorvane::Util

#endif
