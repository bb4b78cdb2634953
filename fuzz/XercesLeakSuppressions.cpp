// Leak reports that fuzzing must not count against this code. Xerces-C 3.2 itself loses
// the partial content model when an element declaration such as <!ELEMENT doc ((#PCDATA))> is
// malformed, with any handler (the plain DefaultHandler included), so that one allocation site is
// suppressed. The hook is only consulted when the program runs under the leak sanitizer, and
// the suppression only matches with full stack traces (fast_unwind_on_malloc=0).

extern "C" const char* __lsan_default_suppressions();

extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:xercesc_3_2::DTDScanner::scanChildren\n";
}
