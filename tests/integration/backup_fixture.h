// Helpers of the backup tests against real tarvod processes: a server with an archiver port,
// shell commands (bakpipe, netcat, gzip) with their exit codes, objects written and read over
// the raw protocol, and file digests. One test thread per object.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "support/file.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {

inline const std::string bakpipe_path = BAKPIPE_PATH;

// Runs `command` with /bin/sh; its exit code (0-255), or -1 when it did not end normally.
inline int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A tarvod whose archiver port listens on `archiver_host`:<free port>.
struct archived_server {
  explicit archived_server(const std::string& archiver_host = "", const std::string& more = "")
      : archiver_port(free_port()),
        server("server.bakpipe_port = \"" + archiver_host + ":" + std::to_string(archiver_port) +
               "\"\n" + more) {}

  std::string archiver() const { return "127.0.0.1:" + std::to_string(archiver_port); }
  std::string file(const std::string& name) const { return server.folder().file(name); }
  // Types a console command and waits for `answer` after what was written so far.
  bool command(const std::string& line, const std::string& answer, int ms = 20000) {
    const size_t from = server.output().size();
    server.process().send(line + "\n");
    return server.process().wait_for(answer, ms, from) != std::string::npos;
  }

  uint16_t archiver_port;
  running_server server;
};

// Objects of one class written and read back over the raw protocol: each object holds its
// 32-bit value repeated, so that a half-applied change shows.
struct counters {
  explicit counters(const std::string& address) : c(address) {
    ok = c.login("writer:x") == cmd_ok;
    if (ok) cpid = c.put_class(node_descriptor("Counter", 0).pack());
  }
  uint32_t create(uint32_t size) { return c.alloc(cpid, size); }
  bool write(uint32_t opid, uint32_t value, uint32_t size) {
    std::vector<uint8_t> data(size);
    for (uint32_t i = 0; i + 4 <= size; i += 4) put_be32(data.data() + i, value);
    std::vector<uint8_t> body;
    add_record(body, trf_modified, opid, cpid, data);
    const dbs_request st = c.commit(body);
    return st.cmd == cmd_transaction_status && st.arg1 == 1;
  }
  // The object's value, or -1 when it is missing or not whole.
  int64_t read(uint32_t opid) {
    raw_message keep;
    auto records = c.load(opid, 0, keep);
    if (records.size() != 1 || records[0].header.size < 4) return -1;
    const uint8_t* d = records[0].data;
    const uint32_t v = get_be32(d);
    for (uint32_t i = 0; i + 4 <= records[0].header.size; i += 4) {
      if (get_be32(d + i) != v) return -1;
    }
    return v;
  }

  raw_client c;
  bool ok = false;
  uint16_t cpid = 0;
};

// The storage files of a server folder ("db.*" without the console output), by name.
inline std::vector<std::pair<std::string, std::string>> storage_files(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("db.", 0) == 0) files.emplace_back(name, read_file(e.path().string()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The number of pages in a stream's page section (full, or offset and page each, closed by
// the repeated header); pages are the system's page size.
inline size_t page_section_pages(const std::string& stream) {
  const size_t page = system_page_size();
  if (stream.size() < 8) return 0;
  auto be64 = [&](size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data() + at);
    return uint64_t(get_be32(p)) << 32 | get_be32(p + 4);
  };
  const uint64_t head = be64(0);
  if ((head >> 63) == 0) return size_t(head / page);
  size_t n = 0;
  for (size_t at = 8; at + 8 <= stream.size() && be64(at) != head; at += 8 + page) n++;
  return n;
}

}  // namespace tarvo::testing
