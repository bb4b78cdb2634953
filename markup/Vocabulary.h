#ifndef VMQRV_MARKUP_VOCABULARY_H
#define VMQRV_MARKUP_VOCABULARY_H

namespace Velmora::Net::VmQuorvane::Markup {

// Namespace URI of the 2009-06 base vocabulary, the one of the SharedClientIDs document that the
// service writes and the client library reads and writes. The public SharedClientIDs header
// spells it too (an installed header cannot include this one); its source checks that both agree.
inline constexpr char baseVocabularyUri[] =
    "http://velmora.example/Schemas/VmQuorvane/_2009_06/base";

} // namespace Velmora::Net::VmQuorvane::Markup

#endif
