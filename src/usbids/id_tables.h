// The USB ID tables in compact form: every name in one text pool, every entry a small fixed record
// found through an open-addressing index, so that the public list costs about a megabyte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usbids/id_types.h"

namespace usbids {

// An entry of one of the tables: its name, and the table of entries below it (products under a
// vendor, interfaces under a product, and so on), which is absent until its first entry arrives.
struct Entry {
  std::string_view name;
  uint32_t below = 0;  // entries in the table below; 0 when that table is absent
  uint32_t index = 0;  // where the entry sits, to look up the entries below it

  bool HasTableBelow() const { return below > 0; }
};

// Vendors with their products and those products' interfaces; classes with their subclasses and
// those subclasses' protocols. Written only while the list is parsed, read-only once published.
class Tables {
 public:
  Tables();

  size_t VendorCount() const { return vendorCount_; }
  size_t ClassCount() const { return classCount_; }

  std::optional<Entry> Vendor(UsbId id) const;
  std::optional<Entry> Product(const Entry& vendor, UsbId id) const;
  std::optional<std::string_view> Interface(const Entry& product, UsbId id) const;
  std::optional<Entry> Class(ClassCode code) const;
  std::optional<Entry> SubClass(const Entry& classEntry, ClassCode code) const;
  std::optional<std::string_view> Protocol(const Entry& subclass, ProtocolCode code) const;

  // Each call stores a new entry under its id, below the entry given (whose index an earlier call
  // returned), replacing an earlier entry with that id there. The new entry starts with no table
  // below it. Returns the new entry's index.
  uint32_t AddVendor(UsbId id, std::string_view name);
  uint32_t AddProduct(uint32_t vendor, UsbId id, std::string_view name);
  void AddInterface(uint32_t product, UsbId id, std::string_view name);
  uint32_t AddClass(ClassCode code, std::string_view name);
  uint32_t AddSubClass(uint32_t classEntry, ClassCode code, std::string_view name);
  void AddProtocol(uint32_t subclass, ProtocolCode code, std::string_view name);

  // Whether one more entry with this name fits within the bounds below: the public list holds about
  // 25,000 entries and half a megabyte of names, so a file far beyond that is refused, not held.
  static constexpr size_t kMaxEntries = 1000000;
  static constexpr size_t kMaxNameBytes = 32u << 20;
  bool HasRoomFor(std::string_view name) const;

  // Makes room for what a list of this many bytes holds, so that the tables grow at once instead
  // of doubling their way there; for at most a few megabytes, whatever the size given.
  void ReserveFor(size_t listBytes);

  // Releases the room kept for growth, once the last entry is in.
  void Compact();

  // Heap bytes the tables hold.
  size_t HeldBytes() const;

 private:
  // One level of the tree: entries keyed by (the index of their parent, their id).
  class Level {
   public:
    struct Added {
      uint32_t index;
      bool replaced;  // an entry with that key was there before
    };

    Added Add(uint32_t parent, uint16_t id, uint32_t nameOffset, uint16_t nameLength);
    std::optional<uint32_t> Find(uint32_t parent, uint16_t id) const;
    uint32_t Below(uint32_t index) const { return records_[index].below; }
    void CountOneMoreBelow(uint32_t index) { ++records_[index].below; }
    uint32_t NameOffset(uint32_t index) const { return records_[index].nameOffset; }
    uint16_t NameLength(uint32_t index) const { return records_[index].nameLength; }
    size_t Size() const { return records_.size(); }
    void Reserve(size_t records);
    void Compact();
    size_t HeldBytes() const;

   private:
    struct Record {
      uint32_t parent;
      uint32_t nameOffset;
      uint32_t below;
      uint16_t id;
      uint16_t nameLength;
    };

    void Reindex(size_t slotCount);
    size_t SlotOf(uint32_t parent, uint16_t id) const;

    std::vector<Record> records_;
    std::vector<uint32_t> slots_;  // a record's index + 1; 0 marks a free slot
  };

  Entry EntryAt(const Level& level, uint32_t index) const;
  std::optional<Entry> FindIn(const Level& level, uint32_t parent, uint16_t id) const;
  uint32_t StoreName(std::string_view name);
  // Adds to a level below a parent and counts the entry in the parent's table when it is new.
  uint32_t AddBelow(Level& level, Level& parentLevel, uint32_t parent, uint16_t id, std::string_view name);
  uint32_t AddTop(Level& level, uint16_t id, std::string_view name, size_t& count);

  std::string names_;
  Level vendors_, products_, interfaces_, classes_, subclasses_, protocols_;
  size_t vendorCount_ = 0;
  size_t classCount_ = 0;
};

}  // namespace usbids
