// The request transport's hot paths next to their floors: gathering an answer from 16384-byte
// pieces (1 MiB and 64 MiB) next to one copy into a fresh buffer of the answer's size, the body
// work of a putEvents of 1 MiB next to one memcpy into a kept buffer; toUtf8 of a 200-byte header
// block, plain ASCII and with two letters beyond it, next to a copy of the string.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "transport/AnswerBuffer.h"
#include "transport/TextBody.h"
#include "transport/Utf8.h"
#include "transport/VmQRVRequest.h"

namespace {

using Velmora::Net::VmQuorvane::Client::AnswerBuffer;
using Velmora::Net::VmQuorvane::Client::TextBody;
using Velmora::Net::VmQuorvane::Client::toUtf8;
using Velmora::Net::VmQuorvane::Client::VmQRVRequest;

constexpr std::size_t pieceSize = VmQRVRequest::receiveBufferSize;

std::string filled(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t index = 0; index < size; ++index) {
        text[index] = static_cast<char>('a' + index % 26);
    }
    return text;
}

void memcpyFloor(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string source = filled(size);
    std::string target(size, '\0');
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), size);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The floor of answer assembly: one copy into a buffer allocated for each answer, as an answer
// that leaves the library as the caller's string must be. Its memory is not initialised first,
// so in the plain regime the floor pays the fresh pages' faults and nothing else.
void freshBufferFloor(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string source = filled(size);
    for (auto _ : state) {
        const std::unique_ptr<char[]> target(new char[size]);
        std::memcpy(target.get(), source.data(), size);
        benchmark::DoNotOptimize(target.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Every piece arrives in the same receive buffer, as it does from VmQrv_Receive.
void answerAssembly(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string piece = filled(pieceSize);
    for (auto _ : state) {
        AnswerBuffer buffer;
        for (std::size_t gathered = 0; gathered < size; gathered += pieceSize) {
            buffer.append(piece.data(), pieceSize);
        }
        std::string answer = buffer.take();
        benchmark::DoNotOptimize(answer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The body work of a putEvents over the null channel, whose sends do not read the chunks: the
// events checked for a zero byte and laid out in 4098-byte chunks (TextBody, as the connection
// does it before any channel call), then a whole execute(): header block, hand-shake, the chunks
// handed over, empty answer.
void bodyTransfer(benchmark::State& state) {
    const std::string body = filled(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        VmQRVRequest request;
        request.addHeader("Service-Name", "VmQRVRequest");
        request.addHeader("Operation-Name", "putEvents");
        TextBody events(body);
        request.setRequestBody(&events);
        benchmark::DoNotOptimize(request.execute());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The header block of a registerClient with all six headers, 200 bytes; with state.range(0) set,
// the server ID holds two letters beyond ASCII (native text is UTF-8 here).
std::string headerBlock(const benchmark::State& state) {
    const std::string serverId = state.range(0) != 0 ? "serveur-\xC3\xA9t\xC3\xA9" : "server-0001";
    std::string block = "Client-ID=client-4f2a9c1e-7b3d\r\nLocale=en_GB\r\n"
                        "Log-Correlation-ID=VmQRVConnection.registerClient\r\n"
                        "Operation-Name=registerClient\r\nServer-ID=" +
                        serverId + "\r\nService-Name=VmQRVRequest\r\n\r\n";
    block.insert(block.find("\r\nLocale"), 200 - block.size(), '7');
    return block;
}

void toUtf8Header(benchmark::State& state) {
    const std::string block = headerBlock(state);
    for (auto _ : state) {
        std::string utf8 = toUtf8(block.data(), static_cast<int>(block.size()));
        benchmark::DoNotOptimize(utf8.data());
        benchmark::ClobberMemory();
    }
}

void copyHeader(benchmark::State& state) {
    const std::string block = headerBlock(state);
    for (auto _ : state) {
        std::string copy = block;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(memcpyFloor)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(freshBufferFloor)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(answerAssembly)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(bodyTransfer)->Arg(1 << 20);
BENCHMARK(copyHeader)->ArgName("beyond_ascii")->Arg(0)->Arg(1);
BENCHMARK(toUtf8Header)->ArgName("beyond_ascii")->Arg(0)->Arg(1);
