/*
 * Picks a coding from the request's header and replaces a response body with its compressed form.
 * Both codings come from the same zlib stream; for gzip its header and trailer are overwritten
 * afterwards. The stream and the output buffer belong to the thread and are reused from one body
 * to the next. The response is changed only after compression has succeeded.
 */
#include "http/compression.hpp"

#include <zlib.h>

#include <cstring>
#include <optional>

#include "core/globals.hpp"
#include "core/log.hpp"
#include "http/request_parser.hpp"

namespace ostrel {

namespace {

constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x0b};
constexpr std::size_t kZlibHeaderSize = 2;
constexpr std::size_t kZlibTrailerSize = 4;

// One deflate stream per thread, reset between bodies: a fresh stream costs a quarter of a
// megabyte of allocations at the default level.
class Deflater {
 public:
  Deflater() = default;
  // A copy would hold the same zlib state, and both destructors would free it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { end(); }

  // Reuses the stream only at the same level, because deflateReset keeps the level it was set up
  // with. The returned pointer stays owned by this object; null means that no stream is ready.
  z_stream* begin(int level) {
    if (ready_ && level_ == level && deflateReset(&stream_) == Z_OK) return &stream_;
    // Frees the old state before the struct is zeroed, which would otherwise lose the pointer to
    // it.
    end();
    stream_ = z_stream{};
    if (deflateInit(&stream_, level) != Z_OK) return nullptr;
    ready_ = true;
    level_ = level;
    return &stream_;
  }

  void end() {
    if (ready_) deflateEnd(&stream_);
    ready_ = false;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  int level_ = 0;
};

void putLittleEndian32(char* out, std::uint32_t value) {
  // Lowest byte first, whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

ContentEncoding chooseEncoding(std::string_view request, int compressionLevel) {
  if (compressionLevel <= 0) return ContentEncoding::kNone;
  std::optional<std::string_view> accepted = headerValue(request, "Accept-Encoding");
  if (!accepted) return ContentEncoding::kNone;
  if (accepted->find("deflate") != std::string_view::npos) return ContentEncoding::kDeflate;
  if (accepted->find("gzip") != std::string_view::npos) return ContentEncoding::kGzip;
  return ContentEncoding::kNone;
}

void compressBody(HttpResponse& response, ContentEncoding encoding, int level) {
  if (encoding == ContentEncoding::kNone) return;
  thread_local Deflater deflater;
  thread_local std::string output;

  const std::string& body = response.body;
  const bool gzip = encoding == ContentEncoding::kGzip;
  z_stream* stream = deflater.begin(level);
  if (stream == nullptr) {
    logMessage("client error - (zlib) deflateInit error, sending raw\n");
    return;
  }
  // The gzip member is written around the zlib stream in place: the stream starts 8 bytes in,
  // so that the 10-byte gzip header covers its 2-byte header, and the CRC and length cover its
  // Adler-32 trailer.
  const std::size_t offset = gzip ? sizeof kGzipHeader - kZlibHeaderSize : 0;
  // An upper limit for compressing the body in one call, so a single deflate with Z_FINISH can
  // reach the end of the stream.
  const uLong bound = deflateBound(stream, static_cast<uLong>(body.size()));
  output.resize(offset + bound + (gzip ? 8 : 0));
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream->avail_in = static_cast<uInt>(body.size());
  stream->next_out = reinterpret_cast<Bytef*>(output.data() + offset);
  stream->avail_out = static_cast<uInt>(bound);
  if (deflate(stream, Z_FINISH) != Z_STREAM_END) {
    logMessage("client error - (zlib) deflate error, sending raw\n");
    // Drops the stream so that the next body starts with a new one. Only output was written so
    // far.
    deflater.end();
    return;
  }
  const std::size_t total = stream->total_out;
  logDebug("client - (zlib) compressed %d bytes to %d bytes\n", static_cast<int>(body.size()),
           static_cast<int>(total - kZlibHeaderSize - kZlibTrailerSize));

  if (gzip) {
    // The checksum covers the uncompressed bytes, so it is taken before the swap below.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    std::memcpy(output.data(), kGzipHeader, sizeof kGzipHeader);
    // With a total of 100 the stream fills bytes 8 to 107. The trailer starts at 104, over the
    // Adler-32, and the member ends at 112 bytes.
    char* trailer = output.data() + offset + total - kZlibTrailerSize;
    putLittleEndian32(trailer, crc);
    putLittleEndian32(trailer + 4, static_cast<std::uint32_t>(body.size()));
    output.resize(offset + total - kZlibTrailerSize + 8);
    response.headers.setItem("Content-Encoding", "gzip");
  } else {
    output.resize(total);
    response.headers.setItem("Content-Encoding", "deflate");
  }
  // From here on `body` refers to the compressed bytes, and output keeps the old body's storage
  // for the next call.
  response.body.swap(output);
}

}  // namespace ostrel
