// escapeXml, with the kernel that it chooses on this processor, next to the floor of the same
// work: a memcpy of the same 1 MiB text (0%, 10% and 50% of its bytes escaped), and a plain
// string copy of a 32-byte client ID.
#include <cstddef>
#include <cstring>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include <vmqrv/XmlStream.h>

namespace {

using Velmora::Net::VmQuorvane::Util::XmlStream;

constexpr std::size_t textSize = 1 << 20;

// Text of ordinary letters, digits, blanks and punctuation in which about @p percent per cent of
// the bytes are one of the eight escaped ones.
std::string makeText(int percent) {
    const std::string plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-_/()!?";
    const std::string escaped = "\t\n\"%&'<>";
    std::mt19937 random(static_cast<unsigned>(percent) + 1u);
    std::uniform_int_distribution<int> share(0, 99);
    std::uniform_int_distribution<std::size_t> pickPlain(0, plain.size() - 1);
    std::uniform_int_distribution<std::size_t> pickEscaped(0, escaped.size() - 1);
    std::string text(textSize, ' ');
    for (char& byte : text) {
        byte = share(random) < percent ? escaped[pickEscaped(random)] : plain[pickPlain(random)];
    }
    return text;
}

void escapeText(benchmark::State& state) {
    const std::string text = makeText(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string escaped = XmlStream::escapeXml(text);
        benchmark::DoNotOptimize(escaped.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(textSize));
}

void memcpyText(benchmark::State& state) {
    const std::string text = makeText(static_cast<int>(state.range(0)));
    std::string copy(text.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), text.data(), text.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(textSize));
}

const std::string clientId = "client-4f2a9c1e-7b3d-4e8a-9c0f-1";

void escapeId(benchmark::State& state) {
    for (auto _ : state) {
        std::string escaped = XmlStream::escapeXml(clientId);
        benchmark::DoNotOptimize(escaped.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(clientId.size()));
}

void copyId(benchmark::State& state) {
    for (auto _ : state) {
        std::string copy = clientId;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(clientId.size()));
}

} // namespace

BENCHMARK(memcpyText)->ArgName("escaped_percent")->Arg(0)->Arg(10)->Arg(50);
BENCHMARK(escapeText)->ArgName("escaped_percent")->Arg(0)->Arg(10)->Arg(50);
BENCHMARK(copyId);
BENCHMARK(escapeId);
