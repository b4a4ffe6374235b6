// External BLOB body files: one os_file per call, nothing kept. See the header.
#include "storage/external_blob.h"

#include <cstdio>

#include "support/console.h"
#include "support/os_file.h"

namespace tarvo {

namespace {

// Reports one failed file operation. The format must hold exactly one %s, which receives the
// system's text for the code. The functions below build the file name from prefix and opid, open
// the file, transfer the whole body and close it again, turning the outcome into true or false.
void report(const file& f, const char* format, int code) {
  char text[256];
  console_message(trace_class::error, format, f.get_error_text(code, text, sizeof text));
}

}  // namespace

std::string external_blob_file_name(const char* directory, uint32_t opid) {
  // Eight hexadecimal digits, ".blob" and the terminator take at most 14 bytes.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x.blob", opid);
  return std::string(directory ? directory : "") + hex;
}

bool write_external_blob(const char* directory, uint32_t opid, const void* body, size_t size) {
  os_file f(external_blob_file_name(directory, opid).c_str());
  int rc = f.open(file::fa_write, file::fo_truncate | file::fo_create | file::fo_largefile);
  if (rc != file::ok) {
    report(f, "Failed to create external BLOB file: %s\n", rc);
    return false;
  }
  rc = size != 0 ? f.write(body, size) : int(file::ok);
  if (rc != file::ok) report(f, "Failed to write external BLOB: %s\n", rc);
  // Closes after a failed write too. A failure that shows up only at close also fails the call,
  // but the first error is the one reported.
  int crc = f.close();
  if (rc == file::ok && crc != file::ok) {
    report(f, "Failed to write external BLOB: %s\n", crc);
    rc = crc;
  }
  return rc == file::ok;
}

bool read_external_blob(const char* directory, uint32_t opid, void* buffer, size_t size) {
  os_file f(external_blob_file_name(directory, opid).c_str());
  int rc = f.open(file::fa_read, file::fo_largefile);
  if (rc != file::ok) {
    report(f, "Failed to open external BLOB file: %s\n", rc);
    return false;
  }
  // An empty body needs no transfer: opening the file successfully is enough.
  rc = size != 0 ? f.read(buffer, size) : int(file::ok);
  if (rc != file::ok) report(f, "Failed to read external BLOB: %s\n", rc);
  (void)f.close();
  return rc == file::ok;
}

bool delete_external_blob(const char* directory, uint32_t opid) {
  os_file f(external_blob_file_name(directory, opid).c_str());
  int rc = f.remove();
  if (rc != file::ok) {
    char text[256];
    console_message(trace_class::error, "%s\n", f.get_error_text(rc, text, sizeof text));
    return false;
  }
  return true;
}

}  // namespace tarvo
