// Fuzz target for the SFTP reply parsing: any byte stream, cut anywhere, only ever yields packets
// that lie inside it, and the body parsers never read past a body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/sftp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ssh::sftp::FrameBuffer frames;
  size_t cut = size ? data[0] % (size + 1) : 0;
  frames.append(bytes.substr(0, cut));
  size_t taken = 0;
  auto drain = [&] {
    while (auto p = frames.next()) {
      taken += p->body.size();
      if (taken > size) std::abort();
      (void)ssh::sftp::parse_status(p->body);
      (void)ssh::sftp::parse_names(p->body);
      (void)ssh::sftp::parse_version(p->body);
      ssh::sftp::PacketReader r(p->body);
      (void)r.attrs();
    }
  };
  drain();
  frames.append(bytes.substr(cut));
  drain();
  return 0;
}
