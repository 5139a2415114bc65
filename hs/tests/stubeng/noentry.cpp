// A module without the engine entry: loading it as an engine must be refused.
extern "C" int stub_noentry(void) { return 0; }
