// Bodies of external BLOB objects: one file per object, named after the configured directory
// prefix and the object's opid, holding the whole body and taking no space-map room. The
// functions keep no state and are safe from any thread (callers serialize work on one opid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo {

// Position stored in the object index for an external BLOB body.
inline constexpr uint64_t external_blob_position = 0xB0BAB0BA;

// `directory` used as it stands (it ends with "/" when it names a folder), then the opid in
// lower-case hexadecimal and ".blob": "blobs/" and 0x1A2B give "blobs/1a2b.blob".
std::string external_blob_file_name(const char* directory, uint32_t opid);

// Creates (or empties) the object's file and writes the body. Failures are reported in trace
// class error ("Failed to create external BLOB file: %s\n", "Failed to write external BLOB:
// %s\n") and return false.
bool write_external_blob(const char* directory, uint32_t opid, const void* body, size_t size);

// Reads `size` bytes of the object's body into `buffer`. Failures are reported ("Failed to
// open external BLOB file: %s\n", "Failed to read external BLOB: %s\n") and return false.
bool read_external_blob(const char* directory, uint32_t opid, void* buffer, size_t size);

// Removes the object's file; a failure is reported with the system's error text and returns
// false.
bool delete_external_blob(const char* directory, uint32_t opid);

}  // namespace tarvo
