// class_manager: the abstract class dictionary of a storage: cpid -> stored class descriptor,
// registration, replacement, renaming, removal of unused classes. Implementations are safe
// from any thread; get_class returns with the dictionary locked until release_class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/class_descriptor_format.h"

namespace tarvo {

class storage_client;
class storage_host;

// What the object manager asks about the class of an object it holds: how many references
// the object's body starts with, and whether the body lives in a file of its own.
class class_layout {
 public:
  // References held by an object of class `cpid` with `size` bytes: 0 for the raw class, -1
  // for an unknown class.
  virtual long get_number_of_references(cpid_t cpid, std::uint32_t size) = 0;
  virtual bool is_external_blob(cpid_t cpid) = 0;

  virtual ~class_layout() = default;
};

class class_manager : public class_layout {
 public:
  // The descriptor of `cpid`, with the dictionary lock held (copy it, then call
  // release_class), after raising the class's stamp to the client's number. Null, without
  // the lock held, when the class does not exist. `client` may be null.
  virtual const dbs_class_descriptor* get_class(cpid_t cpid, storage_client* client) = 0;
  virtual void release_class() = 0;

  // (get_number_of_references and is_external_blob come from class_layout.)

  // The class name into buffer (cut to fit, always terminated): "<RAW>" for cpid 1, "???" for
  // an unknown class. Returns buffer.
  virtual char* get_class_name(cpid_t cpid, char* buffer, std::size_t size) = 0;

  // Registers a descriptor (host order) and returns its cpid: an equal registered descriptor
  // gives its cpid again, otherwise the lowest free cpid from 2. Returns 0 when the
  // descriptor is malformed or every cpid is taken. The descriptor is stored as object
  // opid = cpid through the local commit.
  [[nodiscard]] virtual cpid_t put_class(const dbs_class_descriptor& desc,
                                         storage_client* client) = 0;

  // Replaces the descriptor of an existing class and stores it. Returns false, changing
  // nothing, when the cpid is not registered or the descriptor is malformed.
  [[nodiscard]] virtual bool modify_class(cpid_t cpid, const dbs_class_descriptor& desc,
                                          storage_client* client) = 0;

  // Renames a class; false when no class has old_name.
  [[nodiscard]] virtual bool rename_class(const char* old_name, const char* new_name) = 0;
  // Renames the field named by a dotted path ("a.b") inside class_name; false when the class
  // or some part of the path is missing.
  [[nodiscard]] virtual bool rename_component(const char* class_name, const char* component_path,
                                              const char* new_name) = 0;

  // Drops a class found unused by the collector's sweep, unless a client that may still use
  // it is connected.
  virtual void remove_class(cpid_t cpid) = 0;

  virtual int get_number_of_classes() = 0;
  virtual cpid_t get_max_cpid() = 0;

  // Appends "Number of classes in storage: %d\n" to out.
  virtual void dump(std::string& out) = 0;

  // Loads every stored descriptor (index entries 2..65535 with a non-zero size). Returns
  // true; a stored descriptor that fails its checks is reported and left out.
  [[nodiscard]] virtual bool open(storage_host* server) = 0;
  virtual void initialize() = 0;
  virtual void shutdown() = 0;
  // Frees every descriptor.
  virtual void close() = 0;

  ~class_manager() override = default;
};

}  // namespace tarvo
