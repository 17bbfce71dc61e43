// Request bodies read from a file while they are sent.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/files.h"
#include "network/http_client.h"

namespace vk {

// Presents head, file bytes and tail as one body of known length. The reader finds the part that
// holds the offset and stops at that part's end, so a call may return less than `room` and the
// rest is asked for at a later offset. The descriptor is not closed here and must stay open while
// the stream is used.
HttpBodyStream file_body(std::string head, int fd, std::uint64_t size, std::string tail) {
  struct Parts {
    std::string head;
    int fd;
    std::uint64_t size;
    std::string tail;
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(head), fd, size, std::move(tail)});
  HttpBodyStream stream;
  stream.length = parts->head.size() + size + parts->tail.size();
  stream.read = [parts](std::uint64_t offset, char* buffer,
                        std::size_t room) -> Result<std::size_t> {
    const std::uint64_t head_end = parts->head.size();
    const std::uint64_t file_end = head_end + parts->size;
    if (offset < head_end) {
      const std::size_t n = std::min<std::uint64_t>(room, head_end - offset);
      std::memcpy(buffer, parts->head.data() + offset, n);
      return n;
    }
    if (offset < file_end) {
      const std::size_t want = std::min<std::uint64_t>(room, file_end - offset);
      for (;;) {
        // pread takes its position from `offset`, so an interrupted call can simply be repeated.
        const ssize_t got = ::pread(parts->fd, buffer, want, static_cast<off_t>(offset - head_end));
        if (got > 0) return static_cast<std::size_t>(got);
        // The length was fixed beforehand, so a file that ends early fails the request.
        if (got == 0) return fail("el archivo se acortó durante el envío");
        if (errno != EINTR) return fail(os_error(errno));
      }
    }
    const std::uint64_t in_tail = offset - file_end;
    if (in_tail >= parts->tail.size()) return fail("cuerpo de la petición agotado");
    const std::size_t n = std::min<std::uint64_t>(room, parts->tail.size() - in_tail);
    std::memcpy(buffer, parts->tail.data() + in_tail, n);
    return n;
  };
  return stream;
}

}  // namespace vk
