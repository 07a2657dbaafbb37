// Runs a fuzz target's entry over each file named on the command line: the seed
// corpus and any crash reproducers become a regression test of the ordinary build.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    int files = 0;
    for (int i = 1; i < argc; ++i)
    {
        FILE* f = std::fopen(argv[i], "rb");
        if (!f)
        {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 1;
        }
        std::vector<uint8_t> data;
        int c;
        while ((c = std::fgetc(f)) != EOF)
            data.push_back((uint8_t)c);
        std::fclose(f);
        LLVMFuzzerTestOneInput(data.data(), data.size());
        // Every prefix too: truncated scripts are the commonest malformed ones.
        for (size_t n = 0; n < data.size(); ++n)
        {
            std::vector<uint8_t> prefix(data.begin(), data.begin() + (long)n);
            LLVMFuzzerTestOneInput(prefix.data(), prefix.size());
        }
        ++files;
    }
    std::printf("%d corpus files ran\n", files);
    return files > 0 ? 0 : 1;
}
