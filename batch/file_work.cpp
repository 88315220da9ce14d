#include "batch/file_work.h"

#include <algorithm>
#include <cstring>

#include "filecodec/format.h"

namespace zel {

namespace {

constexpr std::uint64_t BUFFER_BLOCKS = WORK_BUFFER_BYTES / BLOCK_BYTES;

// The body in buffer-sized pieces: offset and length of each, what the input supplies
// of it and what the output keeps.
struct Piece {
    std::uint64_t offset, length, supplied, kept;
};

Piece piece_at(std::uint64_t offset, std::uint64_t body, std::uint64_t in_bytes, std::uint64_t out_bytes) {
    Piece p;
    p.offset = offset;
    p.length = std::min<std::uint64_t>(BUFFER_BLOCKS * BLOCK_BYTES, body - offset);
    p.supplied = in_bytes > offset ? std::min(p.length, in_bytes - offset) : 0;
    p.kept = out_bytes > offset ? std::min(p.length, out_bytes - offset) : 0;
    return p;
}

void write_header(std::uint8_t* header, std::uint64_t plain_size) { store32_le(header, std::uint32_t(plain_size)); }

// An encoding's header goes out in one write with the body's first piece (every body
// has one): a small file takes one write in all.
struct HeaderAhead {
    std::uint8_t bytes[HEADER_BYTES];
    bool written;
};

HeaderAhead header_ahead(std::uint64_t plain_size) {
    HeaderAhead header{{}, false};
    write_header(header.bytes, plain_size);
    return header;
}

bool write_after_header(HeaderAhead* header, FileHandle out, const std::uint8_t* data, std::uint64_t n) {
    const WritePiece pieces[] = {{header->bytes, header->written ? 0 : sizeof header->bytes}, {data, std::size_t(n)}};
    header->written = true;
    return write_all_pieces(out, pieces, 2);
}

// The bytes the input supplies of a piece, read from `from` + its offset, and zeros
// for the rest (the padding of a plain file's last block).
bool read_piece(FileHandle in, std::uint64_t from, const Piece& p, std::uint8_t* data) {
    if (!read_at(in, data, std::size_t(p.supplied), from + p.offset)) return false;
    std::memset(data + p.supplied, 0, std::size_t(p.length - p.supplied));
    return true;
}

// Each piece of the body through `step` in order. After a piece, the source bytes it
// covered are counted into the watch, and a stop set there ends the stream (stopped).
template <typename Step>
WorkStatus stream_pieces(std::uint64_t body, std::uint64_t in_bytes, std::uint64_t out_bytes, const StreamWatch& watch,
                         Step step) {
    for (std::uint64_t offset = 0; offset < body;) {
        const Piece p = piece_at(offset, body, in_bytes, out_bytes);
        const WorkStatus status = step(p);
        if (status != WorkStatus::ok) return status;
        offset += p.length;
        if (watch.bytes != nullptr) watch.bytes->fetch_add(p.supplied, std::memory_order_relaxed);
        if (watch.covered != nullptr) *watch.covered += p.supplied;
        if (watch.stop != nullptr && watch.stop->load(std::memory_order_relaxed)) return WorkStatus::stopped;
    }
    return WorkStatus::ok;
}

}  // namespace

WorkStatus encode_stream(FileHandle in, std::uint64_t plain_size, FileHandle out, const KeySetting& key,
                         const WorkBuffers& buffers) {
    HeaderAhead header = header_ahead(plain_size);
    const std::uint64_t body = body_length(plain_size);
    KeyRegister k = first_block_key(key);
    return stream_pieces(body, plain_size, body, buffers.watch, [&](const Piece& p) {
        if (!read_piece(in, 0, p, buffers.data)) return WorkStatus::read_failed;
        DISPATCH_KERNEL.encode(buffers.data, std::size_t(p.length / BLOCK_BYTES), &k);
        return write_after_header(&header, out, buffers.data, p.kept) ? WorkStatus::ok : WorkStatus::write_failed;
    });
}

WorkStatus decode_stream(FileHandle in, std::uint64_t plain_size, FileHandle out, const KeySetting& key,
                         const WorkBuffers& buffers) {
    const std::uint64_t body = body_length(plain_size);
    KeyRegister k = first_block_key(key);
    return stream_pieces(body, body, plain_size, buffers.watch, [&](const Piece& p) {
        if (!read_piece(in, HEADER_BYTES, p, buffers.data)) return WorkStatus::read_failed;
        DISPATCH_KERNEL.decode(buffers.data, std::size_t(p.length / BLOCK_BYTES), &k);
        return write_all(out, buffers.data, std::size_t(p.kept)) ? WorkStatus::ok : WorkStatus::write_failed;
    });
}

WorkStatus rekey_stream(FileHandle in, std::uint64_t plain_size, FileHandle out, const KeySetting& key,
                        const KeySetting& new_key, const WorkBuffers& buffers) {
    HeaderAhead header = header_ahead(plain_size);
    const std::uint64_t body = body_length(plain_size);
    KeyRegister from = first_block_key(key), to = first_block_key(new_key);
    return stream_pieces(body, body, body, buffers.watch, [&](const Piece& p) {
        const auto blocks = std::size_t(p.length / BLOCK_BYTES);
        if (!read_piece(in, HEADER_BYTES, p, buffers.data)) return WorkStatus::read_failed;
        DISPATCH_KERNEL.decode(buffers.data, blocks, &from);
        DISPATCH_KERNEL.encode(buffers.data, blocks, &to);
        return write_after_header(&header, out, buffers.data, p.kept) ? WorkStatus::ok : WorkStatus::write_failed;
    });
}

WorkStatus verify_stream(FileHandle plain, std::uint64_t plain_size, FileHandle encoded, std::uint64_t encoded_size,
                         const KeySetting& key, const WorkBuffers& buffers) {
    if (plain_size > MAX_PLAIN_SIZE || encoded_size != HEADER_BYTES + body_length(plain_size))
        return WorkStatus::differs;
    std::uint8_t header[HEADER_BYTES], stored[HEADER_BYTES];
    write_header(header, plain_size);
    if (!read_at(encoded, stored, sizeof stored, 0)) return WorkStatus::read_failed;
    if (std::memcmp(header, stored, sizeof header) != 0) return WorkStatus::differs;
    const std::uint64_t body = body_length(plain_size);
    KeyRegister k = first_block_key(key);
    return stream_pieces(body, plain_size, body, buffers.watch, [&](const Piece& p) {
        const auto length = std::size_t(p.length);
        if (!read_piece(plain, 0, p, buffers.data) ||
            !read_at(encoded, buffers.compare, length, HEADER_BYTES + p.offset))
            return WorkStatus::read_failed;
        DISPATCH_KERNEL.encode(buffers.data, length / BLOCK_BYTES, &k);
        return std::memcmp(buffers.data, buffers.compare, length) == 0 ? WorkStatus::ok : WorkStatus::differs;
    });
}

KeyFit key_fit_of(const std::uint8_t* header, const std::uint8_t* last_block, std::uint64_t encoded_size,
                  const KeySetting& key) {
    const std::uint64_t plain_size = load32_le(header);
    if (!is_well_formed(encoded_size, plain_size)) return KeyFit::malformed;
    const std::uint64_t last = (encoded_size - HEADER_BYTES) / BLOCK_BYTES - 1;
    KeyRegister k = advance_key_by(first_block_key(key), last);
    std::uint8_t block[BLOCK_BYTES];
    std::memcpy(block, last_block, sizeof block);
    DISPATCH_KERNEL.decode(block, 1, &k);
    const std::uint64_t pad = pad_count(plain_size);
    for (std::uint64_t i = BLOCK_BYTES - pad; i < BLOCK_BYTES; ++i)
        if (block[i] != 0) return KeyFit::wrong;
    return pad == 1 ? KeyFit::probable : KeyFit::fits;
}

KeyFit key_fit(FileHandle in, std::uint64_t encoded_size, const KeySetting& key) {
    if (encoded_size < HEADER_BYTES + BLOCK_BYTES) return KeyFit::malformed;
    std::uint8_t header[HEADER_BYTES], last_block[BLOCK_BYTES];
    if (!read_at(in, header, sizeof header, 0) ||
        !read_at(in, last_block, sizeof last_block, encoded_size - BLOCK_BYTES))
        return KeyFit::read_failed;
    return key_fit_of(header, last_block, encoded_size, key);
}

}  // namespace zel
