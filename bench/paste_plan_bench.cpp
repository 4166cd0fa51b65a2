// The paste plan of a clipboard full of distinct untypable characters, the
// work done in the GUI thread before the paste question shows. Prints the
// time per size; run by hand.
#include <chrono>
#include <cstdio>
#include <string>

#include "input/pastemap.h"

int main()
{
    for (const std::size_t distinct :
         {std::size_t(4096), std::size_t(65536), std::size_t(262144)}) {
        std::u32string text;
        for (std::size_t i = 0; i < distinct; ++i)
            text.push_back(char32_t(0x4E00 + i % 0xA000 + (i / 0xA000) * 0x10000));
        const auto start = std::chrono::steady_clock::now();
        const paste::Plan p = paste::plan(text);
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("%7zu distinct untypable characters: %8.1f ms (%zu listed)\n", distinct, ms,
                    p.unsupported.size());
    }
    return 0;
}
