// tarvo_import_time: BM_TarvoImport100k of bench_tarvo in the build it runs in (the
// Windows build under Wine): one Load of a 100,000-line day through an advised Tarvo
// object (TarvoImport.h), repeated; prints median and max in milliseconds beside the
// native goal.
//   tarvo_import_time [loads]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TarvoImport.h"

int main(int argc, char** argv)
{
    const int loads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char base[MAX_PATH] = {};
    if (!GetTempPathA(sizeof base, base))
        return 3;
    std::string dir = std::string(base) + "tarvo_import_" + std::to_string(GetCurrentProcessId());
    if (!CreateDirectoryA(dir.c_str(), nullptr))
    {
        std::fprintf(stderr, "tarvo_import_time: cannot make %s\n", dir.c_str());
        return 3;
    }
    int rc = 0;
    {
        tarvoimport::Import import;
        std::string error;
        if (!import.Open(dir, error))
        {
            std::fprintf(stderr, "tarvo_import_time: %s\n", error.c_str());
            rc = 3;
        }
        std::vector<double> ms;
        for (int i = 0; i < loads && rc == 0; ++i)
        {
            import.Restart();
            const auto t0 = std::chrono::steady_clock::now();
            if (!import.LoadAll())
            {
                std::fprintf(stderr, "tarvo_import_time: the load did not read the whole file and add the 50 ahead\n");
                rc = 1;
                break;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        if (rc == 0)
        {
            std::sort(ms.begin(), ms.end());
            std::printf("Tarvo import of %d lines (one Load, advised object): n=%zu  median %.1f ms  max %.1f ms"
                        "  (native goal <= 250 ms)\n",
                        tarvoimport::kLines, ms.size(), ms[ms.size() / 2], ms.back());
        }
    }
    RemoveDirectoryA(dir.c_str());
    return rc;
}
