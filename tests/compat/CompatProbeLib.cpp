// A shared object for the LoadLibraryA tests: one C export with a known answer.
extern "C" __attribute__((visibility("default"))) int KelCompatProbeAnswer(int x)
{
    return x * 2 + 1;
}
