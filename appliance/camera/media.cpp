/*
 * Turns a camera's SDP description and RTP packets into length-prefixed records for the browser.
 * parseProtectSDP takes the first unencrypted H.264 or H.265 video section and builds a
 * protectVideoTrack with its payload type, control and the parameter sets from fmtp. The track
 * keeps the latest SPS and PPS (and VPS for H.265) and derives the codec string from the SPS.
 * protectDepacketizer takes RTP packets as they arrive, checks their headers, and reassembles
 * single, aggregated and fragmented NAL units into Annex B access units. After loss or damage it
 * withholds output until a key frame. frameClock turns 90 kHz timestamps into microseconds since
 * the first frame, and codecRecord and frameRecord wrap the results.
 */
#include "camera/media.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <vector>

#include "camera/settings.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace lumivar::camera {

namespace {

// The 4-byte Annex B start code placed before every NAL unit.
constexpr std::string_view kStartCode("\0\0\0\1", 4);

std::string_view trim(std::string_view s) { return text::trimASCIISpace(s); }

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Always returns at least one piece. "a,,b" gives "a", "", "b", and "" gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s = s.substr(i + 1);
    }
}

// Splits on runs of white space and drops empty pieces.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// The whole text must be a decimal from 0 to 127: "96" gives 96, while "96x" and "128" give none.
std::optional<int> payloadType(std::string_view s) {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v > 127) return std::nullopt;
    return v;
}

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// H.264 keeps the type in the low 5 bits of the first byte, and H.265 in bits 1 to 6. Units under
// 2 bytes give -1.
int nalType(videoCodec codec, std::string_view nal) {
    if (nal.size() < 2) return -1;
    return codec == videoCodec::h264 ? (byteAt(nal, 0) & 0x1f) : ((byteAt(nal, 0) >> 1) & 0x3f);
}

// Unpadded standard Base64 (any trailing "=" already removed).
std::optional<std::string> decodeUnpadded(std::string_view text) {
    std::string padded(text);
    // A length of 4n+1 can never be Base64. A 6-character item gets two "=" appended.
    if (padded.size() % 4 == 1) return std::nullopt;
    while (padded.size() % 4 != 0) padded += '=';
    return base64Decode(padded);
}

// A section's attributes for payload type p: the codec it names, whether it
// is encrypted, its control and format parameters.
struct sectionFormat {
    std::optional<videoCodec> codec;
    bool encrypted = false;
    std::string control;
    std::string fmtp;
};

// Scans every line of the section, so the last matching line wins. Any a=crypto line marks the
// whole section as encrypted, whatever its payload type. The rtpmap encoding is trimmed and
// compared without regard to case.
sectionFormat readSection(const std::vector<std::string_view>& lines, int p) {
    sectionFormat f;
    const std::string rtpmap = "a=rtpmap:" + std::to_string(p) + " ";
    const std::string fmtp = "a=fmtp:" + std::to_string(p) + " ";
    for (std::string_view line : lines) {
        if (line.starts_with("a=crypto:")) f.encrypted = true;
        if (line.starts_with("a=control:")) f.control = std::string(line.substr(10));
        if (line.starts_with(fmtp)) f.fmtp = std::string(line.substr(fmtp.size()));
        if (line.starts_with(rtpmap)) {
            std::string encoding = upper(trim(line.substr(rtpmap.size())));
            if (encoding == "H264/90000") f.codec = videoCodec::h264;
            if (encoding == "H265/90000" || encoding == "HEVC/90000") f.codec = videoCodec::h265;
        }
    }
    return f;
}

// Rejects a non-zero sprop-max-don-diff and any packetization-mode other than 0 or 1. Only the
// parameter-set attributes are decoded, and remember keeps only the NAL types it has a slot for.
Err applyFormat(std::string_view fmtp, protectVideoTrack& track) {
    for (std::string_view param : split(fmtp, ';')) {
        param = trim(param);
        size_t eq = param.find('=');
        std::string_view name = param.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
        if ((name == "sprop-max-don-diff" && value != "0") ||
            (name == "packetization-mode" && value != "0" && value != "1"))
            return errCameraVideo();
        if (name != "sprop-parameter-sets" && name != "sprop-vps" && name != "sprop-sps" && name != "sprop-pps")
            continue;
        for (std::string_view item : split(value, ',')) {
            while (!item.empty() && item.back() == '=') item.remove_suffix(1);
            auto nal = decodeUnpadded(item);
            // An item that is not Base64 or is oversized fails the whole SDP, rather than being
            // skipped.
            if (!nal || nal->size() > kMaxParameterSet) return errCameraVideo();
            track.remember(*nal);
        }
    }
    return {};
}

Result<std::optional<protectVideoTrack>> sectionTrack(const std::vector<std::string_view>& lines) {
    auto m = fields(lines.front());
    // The media must be video over RTP/AVP or RTP/AVP/TCP; the port field is not read. A section
    // that does not match yields no track, not an error.
    if (m.size() < 4 || m[0] != "m=video" || (m[2] != "RTP/AVP" && m[2] != "RTP/AVP/TCP"))
        return std::optional<protectVideoTrack>();
    for (size_t i = 3; i < m.size(); ++i) {
        auto p = payloadType(m[i]);
        if (!p) continue;
        sectionFormat f = readSection(lines, *p);
        // The first payload type with a recognised, unencrypted codec decides the section. Later
        // formats are never tried, even if this one's fmtp fails.
        if (!f.codec || f.encrypted) continue;
        protectVideoTrack track;
        track.codec = *f.codec;
        track.payloadType = *p;
        track.control = f.control;
        if (auto e = applyFormat(f.fmtp, track)) return *e;
        return std::optional<protectVideoTrack>(std::move(track));
    }
    return std::optional<protectVideoTrack>();
}

}  // namespace

// Slots are SPS 7 to 0 and PPS 8 to 1 for H.264, and VPS 32, SPS 33 and PPS 34 to 0, 1 and 2 for
// H.265. A newer set replaces the old one. addNAL calls this too, so in-band sets update the
// track.
void protectVideoTrack::remember(std::string_view nal) {
    if (nal.size() > kMaxParameterSet) return;
    int type = nalType(codec, nal);
    int slot = -1;
    if (codec == videoCodec::h264 && (type == 7 || type == 8)) slot = type - 7;
    if (codec == videoCodec::h265 && type >= 32 && type <= 34) slot = type - 32;
    if (slot >= 0) parameterSets[size_t(slot)] = std::string(nal);
}

// Output is in slot order, skipping empty slots.
std::string protectVideoTrack::parameterSetsAnnexB() const {
    std::string out;
    for (const auto& set : parameterSets) {
        if (set.empty()) continue;
        out.append(kStartCode).append(set);
    }
    return out;
}

// Needs every slot for the codec. H.264 gives "avc1." followed by SPS bytes 1 to 3 in hex.
Result<std::string> protectVideoTrack::browserCodec() const {
    const size_t needed = codec == videoCodec::h264 ? 2 : 3;
    for (size_t i = 0; i < needed; ++i) {
        if (parameterSets[i].empty()) return errCameraVideo();
    }
    char buf[96];
    if (codec == videoCodec::h264) {
        const std::string& sps = parameterSets[0];
        if (sps.size() <= 3) return errCameraVideo();
        std::snprintf(buf, sizeof buf, "avc1.%02x%02x%02x", byteAt(sps, 1), byteAt(sps, 2), byteAt(sps, 3));
        return std::string(buf);
    }
    std::string sps;
    int zeros = 0;
    // Removes emulation-prevention bytes: a 3 after two or more zeros is dropped and the zero
    // count restarts.
    for (char c : parameterSets[1]) {
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        sps += c;
    }
    // After the 2-byte NAL header and 1 byte, byte 3 holds profile space, tier and profile, bytes
    // 4 to 7 the compatibility flags, bytes 8 to 13 the constraint flags and byte 14 the level. At
    // least 15 bytes are needed to read them.
    if (sps.size() <= 14) return errCameraVideo();
    const uint8_t ptl = byteAt(sps, 3);
    uint32_t compat = 0;
    for (size_t i = 4; i < 8; ++i) compat = (compat << 8) | byteAt(sps, i);
    uint32_t reversed = 0;
    // Compatibility 0x60000000 reverses to 0x6. With ptl 0x01 and level 93 this gives
    // "hev1.1.6.L93".
    for (int bit = 0; bit < 32; ++bit) reversed |= ((compat >> bit) & 1u) << (31 - bit);
    static const char* spaces[] = {"", "A", "B", "C"};
    std::snprintf(buf, sizeof buf, "hev1.%s%d.%X.%s%d", spaces[ptl >> 6], ptl & 0x1f, reversed,
                  (ptl & 0x20) ? "H" : "L", byteAt(sps, 14));
    std::string out(buf);
    size_t last = 0;
    // Constraint bytes are printed up to the last non-zero one. All zeros prints none, and byte 8
    // alone at 0xB0 appends ".B0".
    for (size_t i = 8; i < 14; ++i) {
        if (byteAt(sps, i) != 0) last = i;
    }
    for (size_t i = 8; last != 0 && i <= last; ++i) {
        std::snprintf(buf, sizeof buf, ".%02X", byteAt(sps, i));
        out += buf;
    }
    return out;
}

Result<protectVideoTrack> parseProtectSDP(std::string_view body) {
    std::string text;
    for (char c : body) {
        // Carriage returns are dropped, so CRLF and LF descriptions split alike.
        if (c != '\r') text += c;
    }
    std::vector<std::string_view> lines = split(text, '\n');
    size_t i = 0;
    while (i < lines.size() && !lines[i].starts_with("m=")) ++i;
    while (i < lines.size()) {
        size_t end = i + 1;
        while (end < lines.size() && !lines[end].starts_with("m=")) ++end;
        std::vector<std::string_view> section(lines.begin() + long(i), lines.begin() + long(end));
        auto track = sectionTrack(section);
        // An error from any section, such as a bad fmtp, ends the search; sections without a
        // usable video track are passed over.
        if (!track.ok()) return track.error();
        if (*track) return std::move(**track);
        i = end;
    }
    return errCameraVideo();
}

// ---------------------------------------------------------------------------
// Depacketising

void protectDepacketizer::startUnit(uint32_t timestamp) {
    // Resets only the per-unit state. waitingKey_, seen_, ssrc_ and lastSequence_ carry over.
    timestamp_ = timestamp;
    data_.clear();
    fragment_.reset();
    damaged_ = key_ = slice_ = false;
}

Result<std::optional<protectAccessUnit>> protectDepacketizer::push(std::span<const uint8_t> packet) {
    using none = std::optional<protectAccessUnit>;
    const std::string_view p(reinterpret_cast<const char*>(packet.data()), packet.size());
    // The header needs RTP version 2 and 12 fixed bytes. Packets of another payload type are
    // ignored and leave all state untouched.
    if (p.size() < 12 || (byteAt(p, 0) >> 6) != 2) return errCameraVideo();
    if ((byteAt(p, 1) & 0x7f) != track_.payloadType) return none();
    // Header lengths are checked against the packet before they are used.
    size_t offset = 12 + 4 * size_t(byteAt(p, 0) & 0x0f);
    if (offset > p.size()) return errCameraVideo();
    if (byteAt(p, 0) & 0x10) {
        if (offset + 4 > p.size()) return errCameraVideo();
        // The extension length counts 32-bit words after its own 4-byte header, so a length of 1
        // adds 8 bytes.
        offset += 4 + 4 * ((size_t(byteAt(p, offset + 2)) << 8) | byteAt(p, offset + 3));
        if (offset > p.size()) return errCameraVideo();
    }
    std::string_view payload = p.substr(offset);
    if ((byteAt(p, 0) & 0x20) && !payload.empty()) {
        // The last padding byte counts itself. A value of 0, or one larger than the payload, is
        // rejected.
        const size_t pad = byteAt(payload, payload.size() - 1);
        if (pad == 0 || pad > payload.size()) return errCameraVideo();
        payload.remove_suffix(pad);
    }
    if (payload.empty()) return errCameraVideo();

    const uint32_t ssrc =
        uint32_t(byteAt(p, 8)) << 24 | uint32_t(byteAt(p, 9)) << 16 | uint32_t(byteAt(p, 10)) << 8 | byteAt(p, 11);
    if (seen_ && ssrc != ssrc_) return errCameraVideo();
    const uint16_t sequence = uint16_t(byteAt(p, 2) << 8 | byteAt(p, 3));
    const uint32_t timestamp =
        uint32_t(byteAt(p, 4)) << 24 | uint32_t(byteAt(p, 5)) << 16 | uint32_t(byteAt(p, 6)) << 8 | byteAt(p, 7);
    // The sequence comparison wraps at 16 bits, so 65535 followed by 0 is not a gap.
    const bool gap = seen_ && sequence != uint16_t(lastSequence_ + 1);
    const bool newTime = !seen_ || timestamp != timestamp_;
    // Key frames are awaited from the first packet, after any loss, and when a new timestamp
    // arrives while the previous unit is half built (its marker was missed).
    if (!seen_ || gap || (timestamp != timestamp_ && (!data_.empty() || fragment_))) waitingKey_ = true;
    if (newTime) startUnit(timestamp);
    if (gap) {
        // A gap damages the current unit. Later payloads with the same timestamp are skipped, and
        // the unit is discarded at its marker.
        damaged_ = true;
        fragment_.reset();
    }
    seen_ = true;
    ssrc_ = ssrc;
    lastSequence_ = sequence;

    if (!damaged_) {
        if (auto e = readPayload(payload)) return *e;
    }
    // Only the marker bit ends a unit.
    if (!(byteAt(p, 1) & 0x80)) return none();
    none out;
    // A unit is emitted only when undamaged, with no open fragment, holding at least one slice,
    // and either a key frame or not waiting for one.
    if (!damaged_ && !fragment_ && slice_ && (!waitingKey_ || key_)) {
        out = protectAccessUnit{std::move(data_), timestamp_, key_};
        waitingKey_ = false;
    }
    if (damaged_ || fragment_) waitingKey_ = true;
    // State is reset but the timestamp is kept, so further packets with the same timestamp do not
    // count as a half-built unit.
    startUnit(timestamp_);
    return out;
}

Err protectDepacketizer::readPayload(std::string_view payload) {
    const bool h264 = track_.codec == videoCodec::h264;
    const int type = h264 ? (byteAt(payload, 0) & 0x1f) : ((byteAt(payload, 0) >> 1) & 0x3f);
    const size_t headerSize = h264 ? 1 : 2;
    // Types 24 (STAP-A) and 48 (AP) are aggregates, and 28 (FU-A) and 49 (FU) are fragments. An
    // aggregate or single unit arriving while a fragment is open is an error.
    if (type == (h264 ? 24 : 48)) {
        if (fragment_ || payload.size() <= headerSize) return errCameraVideo();
        return readAggregate(payload.substr(headerSize));
    }
    if (type == (h264 ? 28 : 49)) return readFragment(payload);
    if (fragment_) return errCameraVideo();
    return addNAL(payload);
}

Err protectDepacketizer::readAggregate(std::string_view units) {
    while (!units.empty()) {
        if (units.size() < 2) return errCameraVideo();
        // Each aggregated unit is a 2-byte big-endian size followed by that many bytes. A size of
        // 0, or one past the end, is an error.
        const size_t size = size_t(byteAt(units, 0)) << 8 | byteAt(units, 1);
        if (size == 0 || size > units.size() - 2) return errCameraVideo();
        if (auto e = addNAL(units.substr(2, size))) return e;
        units = units.substr(2 + size);
    }
    return {};
}

Err protectDepacketizer::readFragment(std::string_view payload) {
    const bool h264 = track_.codec == videoCodec::h264;
    const size_t headerSize = h264 ? 1 : 2;
    if (payload.size() < headerSize + 2) return errCameraVideo();
    const uint8_t fu = byteAt(payload, headerSize);
    const bool start = fu & 0x80, end = fu & 0x40;
    // Start and end together are invalid, as is H.264's reserved bit.
    if ((start && end) || (h264 && (fu & 0x20))) return errCameraVideo();
    std::string header;
    if (h264) {
        // The original header is rebuilt from the indicator's F and NRI bits and the FU type. For
        // H.265, the F bit and the top layer bit are kept, the FU type is shifted into bits 1 to
        // 6, and the second header byte is copied.
        header += char((byteAt(payload, 0) & 0xe0) | (fu & 0x1f));
    } else {
        header += char((byteAt(payload, 0) & 0x81) | ((fu & 0x3f) << 1));
        header += payload[1];
    }
    const std::string_view bytes = payload.substr(headerSize + 1);
    if (start) {
        if (fragment_) return errCameraVideo();
        fragment_ = header;
    } else if (!fragment_) {
        damaged_ = true;
        waitingKey_ = true;
        return {};
    } else if (fragment_->compare(0, header.size(), header) != 0) {
        return errCameraVideo();
    }
    // The limit counts the open fragment, the new bytes and what the unit already holds.
    if (fragment_->size() + bytes.size() + data_.size() > kMaxAccessUnit) return errCameraVideo();
    fragment_->append(bytes);
    if (!end) return {};
    std::string nal = std::move(*fragment_);
    fragment_.reset();
    return addNAL(nal);
}

Err protectDepacketizer::addNAL(std::string_view nal) {
    // The forbidden-zero bit must be clear. H.264 allows only single-unit types 1 to 23. H.265
    // allows types below 48 with a non-zero temporal id plus one.
    if (nal.empty() || (byteAt(nal, 0) & 0x80)) return errCameraVideo();
    const bool h264 = track_.codec == videoCodec::h264;
    int type = 0;
    if (h264) {
        type = byteAt(nal, 0) & 0x1f;
        if (type < 1 || type > 23) return errCameraVideo();
    } else {
        if (nal.size() < 2) return errCameraVideo();
        type = (byteAt(nal, 0) >> 1) & 0x3f;
        if (type >= 48 || (byteAt(nal, 1) & 7) == 0) return errCameraVideo();
    }
    if (data_.size() + kStartCode.size() + nal.size() > kMaxAccessUnit) return errCameraVideo();
    track_.remember(nal);
    // H.264 IDR (5) and H.265 IRAP types 16 to 21 mark a key frame. Slices are H.264 types 1 to 5
    // and H.265 types below 32.
    if (h264 ? type == 5 : (type >= 16 && type <= 21)) key_ = true;
    if (h264 ? (type >= 1 && type <= 5) : type < 32) slice_ = true;
    data_.append(kStartCode).append(nal);
    return {};
}

// ---------------------------------------------------------------------------
// Frame times and records

uint64_t ticksToMicros(uint64_t ticks) { return (ticks / 90000) * 1000000 + (ticks % 90000) * 1000000 / 90000; }

// Returns microseconds since the first timestamp, so the first call gives 0. The step wraps at 32
// bits: 4294967000 followed by 200 is a step of 496. A backwards step wraps to a large value and
// fails against kMaxFrameStep. ticksToMicros splits off whole seconds before scaling, so 90045
// ticks give 1,000,500.
Result<uint64_t> frameClock::next(uint32_t timestamp) {
    if (started_) {
        const uint32_t step = timestamp - previous_;
        if (step > kMaxFrameStep) return errCameraVideo();
        sum_ += step;
    }
    started_ = true;
    previous_ = timestamp;
    return ticksToMicros(sum_);
}

namespace {

std::string record(uint8_t type, std::string_view content) {
    // The 4-byte big-endian length counts the type byte too. 10 bytes of content give 00 00 00 0B.
    const uint32_t n = uint32_t(content.size() + 1);
    std::string out;
    out.reserve(5 + content.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += char((n >> shift) & 0xff);
    out += char(type);
    out.append(content);
    return out;
}

}  // namespace

// Type 1 carries {"codec":...} as JSON.
std::string codecRecord(std::string_view codec) {
    std::string content;
    json::Writer(content).beginObject().key("codec").string(codec).endObject();
    return record(1, content);
}

// Type 2 carries a key-frame byte, then micros as 8 big-endian bytes, then the Annex B data.
std::string frameRecord(bool key, uint64_t micros, std::string_view annexB) {
    std::string content;
    content.reserve(9 + annexB.size());
    content += char(key ? 1 : 0);
    for (int shift = 56; shift >= 0; shift -= 8) content += char((micros >> shift) & 0xff);
    content.append(annexB);
    return record(2, content);
}

}  // namespace lumivar::camera
