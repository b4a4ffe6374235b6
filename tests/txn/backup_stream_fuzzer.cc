// Feeds arbitrary bytes to the restore of a backup stream into a temporary storage. The first
// byte picks the path: even, the bytes are a stream from a connection (checked only at its
// end); odd, they get a valid end record and are restored from a file, and the storage is then
// opened, which replays the stream's log section. Every input must restore or be refused with
// a message, never crash; a restored storage must open or be refused, and close again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "support/backup_end_record.h"
#include "support/console.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"
#include "testutil/unsized_file.h"
#include "txn/assembled_storage.h"

using namespace tarvo;
using namespace tarvo::testing;

namespace {

struct fixture {
  fixture() {
    set_trace_mask(std::getenv("BACKUP_FUZZ_TRACE") != nullptr ? trace_class::all : 0);
    storage = std::make_unique<assembled_storage>(storage_files{dir.path()},
                                                  log_transaction_manager::parameters{});
    // Opened once so that the managers know their server, then closed for the restores.
    if (!storage->open_storage()) std::abort();
    storage->close_storage();
  }
  testutil::temp_dir dir{"backupfuzz"};
  std::unique_ptr<assembled_storage> storage;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fixture fx;
  if (size == 0) return 0;
  const bool as_file = (data[0] & 1) != 0;
  const std::string name = fx.dir.file("input.bck");
  {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    if (as_file) {
      backup_end_record end;
      end.stream_length = size - 1;
      sha256 digest;
      digest.update(data + 1, size - 1);
      digest.digest(end.digest);
      uint8_t bytes[backup_end_record_size];
      end.pack(bytes);
      out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
  }
  bool restored;
  if (as_file) {
    os_file f(name.c_str());
    restored = fx.storage->log().restore(&f);
  } else {
    testutil::unsized_file f(name);
    restored = fx.storage->log().restore(&f);
  }
  if (restored && as_file && fx.storage->open_storage()) fx.storage->close_storage();
  return 0;
}
