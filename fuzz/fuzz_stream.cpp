// The stream calls driven by arbitrary bytes: a script of pieces, each fed with one of
// several kinds of room (none, one byte short then exact, ample, an output that
// overlaps the input, the largest capacity), null input with size 0, and a finish.
// Each call either takes the piece exactly when the buffer calls say the bytes so far
// can still become a whole encoding, or asks for room without taking anything, and an
// overlapping call is refused. What comes out equals the buffer calls' result, and an
// encoding decodes back through a decoder fed in the same pieces. Never a crash or a
// sanitizer report.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zel/zel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::uint8_t KEY[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
constexpr std::uint8_t UNTOUCHED = 0xA5;

void check(bool ok) {
    if (!ok) abort();
}

struct Piece {
    const std::uint8_t* data;
    std::size_t size;
    unsigned room;  // how the output is offered: see feed_piece
    std::size_t shift;
};

// Pieces read from the script: an op byte, then the piece's bytes. The top bits give the
// length (longer ones scaled up so that many-block pieces occur), the low two the room.
std::vector<Piece> read_script(const std::uint8_t* data, std::size_t size) {
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t op = data[at++];
        std::size_t n = op >> 3;
        if ((op & 4) != 0) n *= 37;
        if (n > size - at) n = size - at;
        pieces.push_back({data + at, n, op & 3u, std::size_t(op) * 7});
        at += n;
    }
    return pieces;
}

// Whether `length` bytes that start with `header` (its first min(length, 4) bytes
// given) can still begin a well-formed encoding, by the buffer calls.
bool decodable_prefix(const std::uint8_t* header, std::size_t length) {
    if (length < ZEL_HEADER_BYTES) return true;
    std::uint32_t plain = 0;
    for (int i = 3; i >= 0; --i) plain = plain << 8 | header[i];
    const std::uint64_t whole = zel_encoded_size(plain);
    std::uint64_t got = 0;
    return whole != 0 && zel_decoded_size(header, whole, &got) == ZEL_OK && length <= whole;
}

// One update with the piece, the room offered as piece.room says; true if taken.
bool feed_piece(zel_stream* s, bool encoding, const Piece& piece, bool acceptable, Bytes* out) {
    const void* in = piece.size > 0 ? piece.data : nullptr;
    const std::size_t most = piece.size + (encoding ? 12 : 7);
    std::size_t needed = 0;
    // Asked with no room: taken only when nothing comes out.
    const int asked = zel_stream_update(s, in, piece.size, nullptr, 0, &needed);
    if (asked == ZEL_REFUSED) {
        check(!acceptable);
        Bytes room(most);
        std::size_t got = 0;
        check(zel_stream_update(s, in, piece.size, room.data(), room.size(), &got) == ZEL_REFUSED);
        return false;
    }
    check(acceptable);
    if (asked == ZEL_OK) {
        check(needed == 0);
        return true;
    }
    check(asked == ZEL_BUFFER_TOO_SMALL && needed > 0 && needed <= most);
    Bytes room(needed + 16, UNTOUCHED);
    std::size_t got = 0;
    switch (piece.room) {
        case 0:  // one byte short, then exact
            check(zel_stream_update(s, in, piece.size, room.data(), needed - 1, &got) == ZEL_BUFFER_TOO_SMALL);
            check(got == needed && room == Bytes(needed + 16, UNTOUCHED));
            break;
        case 2:  // the output overlapping the input, each way round
            if (piece.size > 0) {
                Bytes both(piece.size + needed + 16);
                std::memcpy(both.data(), piece.data, piece.size);
                const std::size_t shift = piece.shift % std::min(piece.size, needed);
                check(zel_stream_update(s, both.data(), piece.size, both.data() + shift, needed, &got) == ZEL_REFUSED);
                std::memmove(both.data() + shift, both.data(), piece.size);
                check(zel_stream_update(s, both.data() + shift, piece.size, both.data(), both.size(), &got) ==
                      ZEL_REFUSED);
            }
            break;
        default: break;
    }
    // Exact room, or the largest capacity a caller can claim (room enough is there).
    const std::size_t capacity = piece.room == 3 ? SIZE_MAX : piece.room == 1 ? needed + 16 : needed;
    check(zel_stream_update(s, in, piece.size, room.data(), capacity, &got) == ZEL_OK);
    check(got == needed);
    for (std::size_t i = needed; i < room.size(); ++i) check(room[i] == UNTOUCHED);
    out->insert(out->end(), room.begin(), room.begin() + std::ptrdiff_t(needed));
    return true;
}

// The finish, first with no room; true if the stream ended well.
bool finish(zel_stream* s, Bytes* out) {
    std::size_t needed = 0;
    const int asked = zel_stream_finish(s, nullptr, 0, &needed);
    if (asked == ZEL_REFUSED) return false;
    if (asked == ZEL_BUFFER_TOO_SMALL) {
        check(needed == 8 || needed == 12);
        Bytes room(needed);
        std::size_t got = 0;
        check(zel_stream_finish(s, room.data(), needed, &got) == ZEL_OK && got == needed);
        out->insert(out->end(), room.begin(), room.end());
    } else {
        check(asked == ZEL_OK && needed == 0);
    }
    // A finished stream takes nothing more.
    std::size_t got = 0;
    std::uint8_t room[16];
    check(zel_stream_update(s, nullptr, 0, room, sizeof room, &got) == ZEL_REFUSED);
    check(zel_stream_finish(s, room, sizeof room, &got) == ZEL_REFUSED);
    return true;
}

// Feeds pieces to a decoder; the plain bytes if it ended well, taken pieces in *fed.
bool decode_in_pieces(const std::vector<Piece>& pieces, Bytes* fed, Bytes* plain) {
    zel_stream* s = nullptr;
    check(zel_decoder_new(KEY, &s) == ZEL_OK);
    for (const Piece& piece : pieces) {
        // The header as it would stand with this piece taken.
        std::uint8_t header[ZEL_HEADER_BYTES] = {};
        const std::size_t known = std::min<std::size_t>(fed->size(), ZEL_HEADER_BYTES);
        std::copy(fed->begin(), fed->begin() + std::ptrdiff_t(known), header);
        std::copy(piece.data, piece.data + std::min(piece.size, ZEL_HEADER_BYTES - known), header + known);
        if (feed_piece(s, false, piece, decodable_prefix(header, fed->size() + piece.size), plain))
            fed->insert(fed->end(), piece.data, piece.data + piece.size);
    }
    const bool ended = finish(s, plain);
    zel_stream_free(s);
    return ended;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool encoding = (data[0] & 1) != 0;
    const std::vector<Piece> pieces = read_script(data + 1, size - 1);
    zel_stream* s = nullptr;
    check(zel_encoder_new(KEY, std::uint64_t(ZEL_MAX_PLAIN_SIZE) + 1, &s) == ZEL_REFUSED);

    if (!encoding) {
        Bytes fed, plain;
        const bool ended = decode_in_pieces(pieces, &fed, &plain);
        // The stream ends well exactly when the buffer call takes what it took.
        Bytes expected(fed.size());
        std::size_t got = 0;
        const int status = zel_decode_buffer(KEY, fed.data(), fed.size(), expected.data(), expected.size(), &got);
        check(ended == (status == ZEL_OK));
        if (ended) check(Bytes(expected.begin(), expected.begin() + std::ptrdiff_t(got)) == plain);
        return 0;
    }

    // The announced size: what the script gives, one less, one more, or the largest.
    std::uint64_t total = 0;
    for (const Piece& piece : pieces) total += piece.size;
    const unsigned choice = (data[0] >> 1) % 4;
    const std::uint64_t announced = choice == 0   ? total
                                    : choice == 1 ? (total > 0 ? total - 1 : 0)
                                    : choice == 2 ? total + 1
                                                  : std::uint64_t(ZEL_MAX_PLAIN_SIZE);
    check(zel_encoder_new(KEY, announced, &s) == ZEL_OK);
    Bytes plain, coded;
    for (const Piece& piece : pieces) {
        if (feed_piece(s, true, piece, plain.size() + piece.size <= announced, &coded))
            plain.insert(plain.end(), piece.data, piece.data + piece.size);
    }
    const bool ended = finish(s, &coded);
    zel_stream_free(s);
    check(ended == (plain.size() == announced));
    if (!ended) return 0;
    Bytes expected(std::size_t(zel_encoded_size(plain.size())));
    std::size_t got = 0;
    check(zel_encode_buffer(KEY, plain.data(), plain.size(), expected.data(), expected.size(), &got) == ZEL_OK);
    check(coded == expected);

    // Back through a decoder, cut where the plain bytes were.
    std::vector<Piece> coded_pieces;
    std::size_t at = 0;
    for (const Piece& piece : pieces) {
        const std::size_t n = std::min(piece.size, coded.size() - at);
        coded_pieces.push_back({coded.data() + at, n, piece.room, piece.shift});
        at += n;
    }
    coded_pieces.push_back({coded.data() + at, coded.size() - at, 1, 0});
    Bytes fed, back;
    check(decode_in_pieces(coded_pieces, &fed, &back) && fed == coded && back == plain);
    return 0;
}
