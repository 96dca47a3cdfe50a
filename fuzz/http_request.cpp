// The HTTP/1.1 request framing as a server meets it: a head, then the body
// by its framing (Content-Length or chunked with size lines, extensions and
// a trailer). The first byte chooses where the input is cut into two reads
// and how small the caller's body buffer is; parsing the pieces must give
// the same head, body and outcome as parsing the input at once, and no
// unparsed remainder may exceed the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http_parser.hpp"

namespace {

using namespace lumivar::http::detail;

constexpr size_t kHeaderLimit = 1024;

struct Outcome {
    bool headDone = false;
    bool bodyDone = false;
    int status = 0;  // of a failure
    std::string method, target, body;
    bool operator==(const Outcome& o) const {
        return headDone == o.headDone && bodyDone == o.bodyDone && status == o.status && method == o.method &&
               target == o.target && body == o.body;
    }
};

// Feeds input as the server's connection does: pieces appended to a buffer
// of unparsed bytes that is parsed after every piece.
Outcome run(std::string_view input, size_t cut, size_t outSize) {
    Outcome o;
    HeadParser head;
    head.reset(false, kHeaderLimit);
    BodyDecoder body;
    MessageHead h;
    std::string pending;
    bool inBody = false;
    char out[4096];
    auto step = [&]() -> bool {  // false once finished or failed
        if (!inBody) {
            auto s = head.parse(pending, h);
            if (s == HeadParser::State::failed) {
                o.status = head.error().status;
                return false;
            }
            if (s == HeadParser::State::needMore) {
                if (pending.size() >= kHeaderLimit) abort();  // the limit must have caught it
                return true;
            }
            o.headDone = true;
            o.method = h.method;
            o.target = h.target;
            pending.erase(0, head.consumed());
            body.reset(h.framing, h.length, kHeaderLimit - h.headBytes);
            inBody = true;
        }
        for (;;) {
            size_t consumed = 0, produced = 0;
            auto s = body.decode(pending, out, outSize, consumed, produced);
            if (consumed > pending.size() || produced > outSize) abort();
            pending.erase(0, consumed);
            o.body.append(out, produced);
            if (s == BodyDecoder::State::failed) {
                o.status = body.error().status;
                return false;
            }
            if (s == BodyDecoder::State::done) {
                o.bodyDone = true;
                return false;
            }
            if (s == BodyDecoder::State::needMore) {
                // Never more unparsed bytes than a trailer or a size line may take.
                if (pending.size() > kHeaderLimit + kMaxChunkLine + 2) abort();
                return true;
            }
        }
    };
    std::string_view pieces[2] = {input.substr(0, cut), input.substr(cut)};
    for (std::string_view piece : pieces) {
        pending.append(piece);
        if (!step()) return o;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t outSize = 1 + (data[0] & 0x0F) * 7;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t cut = input.empty() ? 0 : (data[0] * 131u) % (input.size() + 1);
    Outcome whole = run(input, input.size(), sizeof(char[4096]));
    Outcome split = run(input, cut, outSize);
    if (!(whole == split)) abort();
    if (whole.status != 0 && whole.status != 400 && whole.status != 431 && whole.status != 501 && whole.status != 505) {
        abort();
    }
    return 0;
}
