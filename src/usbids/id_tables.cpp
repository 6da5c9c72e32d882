// The compact USB ID tables.
#include "usbids/id_tables.h"

#include <algorithm>

namespace usbids {
namespace {

// Keeps each level of USB ids as a flat array of records plus an open-addressing index whose slots
// hold a record's position plus one. Adding an entry appends its name to one shared text pool and
// its record to the level, then points the key's slot at that record; a lookup runs the same probe
// and cuts the name out of the pool. A child is keyed by its parent's record index, so a parent
// must be added before its children and records must never be reordered.
constexpr size_t kFirstSlots = 16;
constexpr size_t kMostBytesReservedAhead = 4u << 20;

// Fibonacci hashing of the (parent, id) pair; the slot count is a power of two.
size_t Mix(uint32_t parent, uint16_t id, size_t slotCount) {
  // The two parts do not overlap: parent 2 and id 3 give 0x20003. The product's lowest 16 bits
  // depend on the id alone, so the slot is taken from bit 32 upwards, where the parent counts too.
  const uint64_t key = (static_cast<uint64_t>(parent) << 16) | id;
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slotCount - 1);
}

// Doubles from kFirstSlots, so 0 gives 16 and 17 gives 32. Mix and SlotOf wrap by masking with the
// count minus one, which works only for a power of two.
size_t PowerOfTwoAtLeast(size_t n) {
  size_t size = kFirstSlots;
  while (size < n) size *= 2;
  return size;
}

}  // namespace

Tables::Tables() = default;

// Returns the slot that holds the key or, failing that, the free slot where it belongs. At least
// one slot must be free, or the search for an absent key would never end.
size_t Tables::Level::SlotOf(uint32_t parent, uint16_t id) const {
  size_t slot = Mix(parent, id, slots_.size());
  while (slots_[slot] != 0) {
    const Record& r = records_[slots_[slot] - 1];
    if (r.parent == parent && r.id == id) return slot;
    slot = (slot + 1) & (slots_.size() - 1);
  }
  return slot;
}

// Works from the slots, not from records_: a replaced record is still in records_ with no slot
// pointing at it, and must not come back. The values are copied out first because assign wipes
// them, and each is probed again since its place depends on the slot count.
void Tables::Level::Reindex(size_t slotCount) {
  std::vector<uint32_t> live;
  live.reserve(slots_.size() / 2);
  for (const uint32_t s : slots_) {
    if (s != 0) live.push_back(s);
  }
  slots_.assign(slotCount, 0);
  for (const uint32_t s : live) {
    const Record& r = records_[s - 1];
    slots_[SlotOf(r.parent, r.id)] = s;
  }
}

// Appends a record even when the key exists and then moves the slot to it. Entries below the old
// record stay keyed by the old index, so the new one starts without them. Eight records fit in 16
// slots; the ninth asks for 18 and gets 32.
Tables::Level::Added Tables::Level::Add(uint32_t parent, uint16_t id, uint32_t nameOffset, uint16_t nameLength) {
  // At most half full while growing, so that a probe ends soon.
  if (slots_.empty() || (records_.size() + 1) * 2 > slots_.size()) Reindex(PowerOfTwoAtLeast((records_.size() + 1) * 2));
  const auto index = static_cast<uint32_t>(records_.size());
  records_.push_back(Record{parent, nameOffset, 0, id, nameLength});
  const size_t slot = SlotOf(parent, id);
  const bool replaced = slots_[slot] != 0;
  slots_[slot] = index + 1;
  return {index, replaced};
}

std::optional<uint32_t> Tables::Level::Find(uint32_t parent, uint16_t id) const {
  // A level without slots has nothing for SlotOf to probe.
  if (slots_.empty()) return std::nullopt;
  const uint32_t s = slots_[SlotOf(parent, id)];
  if (s == 0) return std::nullopt;
  return s - 1;
}

void Tables::Level::Reserve(size_t records) {
  records_.reserve(records);
  if (slots_.size() < records * 2) Reindex(PowerOfTwoAtLeast(records * 2));
}

void Tables::Level::Compact() {
  records_.shrink_to_fit();
  if (records_.empty()) {
    slots_ = {};
    return;
  }
  // Replaced records need no slot, so slots in use are counted instead of records. Ten live
  // entries ask for 15 slots and get 16.
  size_t live = 0;
  for (const uint32_t s : slots_) live += s != 0;
  // Up to two thirds full: a missing id is found missing within a few probes.
  Reindex(PowerOfTwoAtLeast(live + live / 2));
  slots_.shrink_to_fit();
}

size_t Tables::Level::HeldBytes() const { return records_.capacity() * sizeof(Record) + slots_.capacity() * sizeof(uint32_t); }

uint32_t Tables::StoreName(std::string_view name) {
  const auto offset = static_cast<uint32_t>(names_.size());
  names_.append(name);
  return offset;
}

bool Tables::HasRoomFor(std::string_view name) const {
  const size_t entries =
      vendors_.Size() + products_.Size() + interfaces_.Size() + classes_.Size() + subclasses_.Size() + protocols_.Size();
  // Callers must ask this before each Add, which checks nothing itself. Replaced records count as
  // entries because they still take memory. The bounds also keep offsets within 32 bits and
  // lengths within the 16 bits a Record has.
  return entries < kMaxEntries && names_.size() + name.size() <= kMaxNameBytes && name.size() <= UINT16_MAX;
}

// Top entries all use parent 0, which cannot clash with children of record 0 because those live in
// another level.
uint32_t Tables::AddTop(Level& level, uint16_t id, std::string_view name, size_t& count) {
  const uint32_t offset = StoreName(name);
  const auto added = level.Add(0, id, offset, static_cast<uint16_t>(name.size()));
  if (!added.replaced) ++count;
  return added.index;
}

uint32_t Tables::AddBelow(Level& level, Level& parentLevel, uint32_t parent, uint16_t id, std::string_view name) {
  const uint32_t offset = StoreName(name);
  const auto added = level.Add(parent, id, offset, static_cast<uint16_t>(name.size()));
  // A replaced entry was already counted below this parent.
  if (!added.replaced) parentLevel.CountOneMoreBelow(parent);
  return added.index;
}

uint32_t Tables::AddVendor(UsbId id, std::string_view name) { return AddTop(vendors_, id, name, vendorCount_); }

uint32_t Tables::AddProduct(uint32_t vendor, UsbId id, std::string_view name) {
  return AddBelow(products_, vendors_, vendor, id, name);
}

void Tables::AddInterface(uint32_t product, UsbId id, std::string_view name) {
  AddBelow(interfaces_, products_, product, id, name);
}

uint32_t Tables::AddClass(ClassCode code, std::string_view name) { return AddTop(classes_, code, name, classCount_); }

uint32_t Tables::AddSubClass(uint32_t classEntry, ClassCode code, std::string_view name) {
  return AddBelow(subclasses_, classes_, classEntry, code, name);
}

void Tables::AddProtocol(uint32_t subclass, ProtocolCode code, std::string_view name) {
  AddBelow(protocols_, subclasses_, subclass, code, name);
}

// The name is a view into names_, so it holds only while these tables live and no further name is
// added; below is a copy of the count at this moment.
Entry Tables::EntryAt(const Level& level, uint32_t index) const {
  return Entry{std::string_view(names_).substr(level.NameOffset(index), level.NameLength(index)), level.Below(index), index};
}

std::optional<Entry> Tables::FindIn(const Level& level, uint32_t parent, uint16_t id) const {
  const auto index = level.Find(parent, id);
  if (!index) return std::nullopt;
  return EntryAt(level, *index);
}

std::optional<Entry> Tables::Vendor(UsbId id) const { return FindIn(vendors_, 0, id); }

// Only the index of the given entry is used, so it must come from these same tables.
std::optional<Entry> Tables::Product(const Entry& vendor, UsbId id) const { return FindIn(products_, vendor.index, id); }

std::optional<std::string_view> Tables::Interface(const Entry& product, UsbId id) const {
  const auto entry = FindIn(interfaces_, product.index, id);
  if (!entry) return std::nullopt;
  return entry->name;
}

std::optional<Entry> Tables::Class(ClassCode code) const { return FindIn(classes_, 0, code); }

std::optional<Entry> Tables::SubClass(const Entry& classEntry, ClassCode code) const {
  return FindIn(subclasses_, classEntry.index, code);
}

std::optional<std::string_view> Tables::Protocol(const Entry& subclass, ProtocolCode code) const {
  const auto entry = FindIn(protocols_, subclass.index, code);
  if (!entry) return std::nullopt;
  return entry->name;
}

void Tables::ReserveFor(size_t listBytes) {
  // Room is made ahead only for a list up to a few times the public one's size (730 KB); a larger
  // file grows the tables as its lines arrive.
  const size_t bytes = std::min(listBytes, kMostBytesReservedAhead);
  // The public list: about 30 bytes a product line, and a vendor for every six products.
  names_.reserve(bytes);
  // A list of 730,000 bytes reserves 24,333 products, hence 65,536 slots, and 4,055 vendors with
  // 8,192 slots.
  products_.Reserve(bytes / 30);
  vendors_.Reserve(bytes / 180);
}

void Tables::Compact() {
  names_.shrink_to_fit();
  for (Level* level : {&vendors_, &products_, &interfaces_, &classes_, &subclasses_, &protocols_}) level->Compact();
}

size_t Tables::HeldBytes() const {
  size_t bytes = names_.capacity();
  for (const Level* level : {&vendors_, &products_, &interfaces_, &classes_, &subclasses_, &protocols_}) {
    bytes += level->HeldBytes();
  }
  return bytes;
}

}  // namespace usbids
