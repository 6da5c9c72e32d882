// The usb.ids parser: line rules, blocks, errors, and the real public list.
#include "usbids/parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "test_support.h"
#include "utils/format_text.h"

using usbids::ParseIDs;
using ParseResult = platform::Result<usbids::Tables>;

namespace {
// Feeds the text to ParseIDs through an in-memory stream. A string stream leaves line ends as they
// are, so a "\r\n" written in a test reaches the parser unchanged.
ParseResult Parse(const std::string& text) {
  std::istringstream in(text);
  return ParseIDs(in);
}

// A refused list gives its error and no table at all.
void ExpectRefused(const std::string& text, const std::string& error,
                   platform::ErrorKind kind = platform::ErrorKind::kMalformed) {
  // The texts passed here run from a few bytes to several megabytes, so a failing check prints
  // just the first 40 characters of its input.
  const ParseResult r = Parse(text);
  EXPECT_TRUE(r.Failure().Is(kind)) << text.substr(0, 40);
  EXPECT_EQ(r.Failure().Message(), error) << text.substr(0, 40);
}
}  // namespace

// Walks down the vendor block level by level: Vendor gives an entry, Product needs that entry,
// Interface needs the product's entry. The comment and the blank line ahead of the first vendor
// add nothing, and an id that is absent comes back as an empty optional at each of the three
// levels.
TEST(UsbIds, VendorProductAndInterfaceLines) {
  const ParseResult r = Parse(
      "# comment\n\n0001  Fry's Electronics\n\t7778  Counterfeit flash drive [Kingston]\n"
      "\t\t00  Mass storage\n1d6b  Linux Foundation\r\n\t0002  2.0 root hub\r\n");
  ASSERT_TRUE(r) << r.Failure().Text();
  const usbids::Tables& t = *r;
  const auto fry = t.Vendor(1).value();
  EXPECT_EQ(fry.name, "Fry's Electronics");
  const auto drive = t.Product(fry, 0x7778).value();
  EXPECT_EQ(drive.name, "Counterfeit flash drive [Kingston]");
  EXPECT_EQ(t.Interface(drive, 0).value(), "Mass storage");
  EXPECT_FALSE(t.Interface(drive, 1).has_value());
  EXPECT_FALSE(t.Product(fry, 0x7779).has_value());
  const auto hub = t.Product(t.Vendor(0x1d6b).value(), 2).value();
  EXPECT_EQ(hub.name, "2.0 root hub");  // "\r\n" is dropped
  EXPECT_FALSE(hub.HasTableBelow());
  EXPECT_FALSE(t.Vendor(0x1d6c).has_value());
}

// The "AT" section contributes nothing: neither its own line nor the tabbed line under it turns up
// as a vendor, class or product, which the two counts at the end confirm. The next "C" line ends
// the skipping. Class ids keep their low eight bits, so 1ff is stored as ff and the classes are 03
// and ff.
TEST(UsbIds, ClassBlockAndSkippedSections) {
  const ParseResult r = Parse(
      "0001  Vendor\n"
      "C 03  Human Interface Device\n\t01  Boot Interface Subclass\n\t\t01  Keyboard\n"
      "AT 0100  USB Terminal\n\t0101  skipped as well\n"
      "C 1ff  Cut to eight bits\n");
  ASSERT_TRUE(r) << r.Failure().Text();
  const usbids::Tables& t = *r;
  EXPECT_EQ(t.VendorCount(), 1u);
  const auto hid = t.Class(3).value();
  EXPECT_EQ(hid.name, "Human Interface Device");
  EXPECT_EQ(t.Protocol(t.SubClass(hid, 1).value(), 1).value(), "Keyboard");
  EXPECT_EQ(t.Class(0xff).value().name, "Cut to eight bits");
  EXPECT_EQ(t.ClassCount(), 2u);
}

// A repeated vendor line replaces the earlier entry as a whole. Product 0002 belonged to the first
// line, so the second one has no table below it, and the vendor is counted once.
TEST(UsbIds, SameVendorTwiceKeepsOnlyTheSecond) {
  const ParseResult r = Parse("0001  First\n\t0002  Product of first\n0001  Second\n");
  ASSERT_TRUE(r) << r.Failure().Text();
  EXPECT_EQ(r->Vendor(1).value().name, "Second");
  EXPECT_FALSE(r->Vendor(1).value().HasTableBelow());
  EXPECT_EQ(r->VendorCount(), 1u);
}

TEST(UsbIds, ErrorsNameTheLineCountedFromZero) {
  // Marks the length limit from both sides: 6 + 505 = 511 characters pass, and one more "n" makes
  // 512 and fails. The "\r" counts as well: 6 + 504 + 1 = 511 passes, 6 + 505 + 1 = 512 does not.
  // A last line without a newline is held to the same limit.
  const std::string longName(511 - 6, 'n');  // "0001  " + name = 511 characters
  const struct {
    std::string text;
    std::string error;
    // Cases that leave out the third member expect a malformed line; the over-long ones name
    // kTooLarge.
    platform::ErrorKind kind = platform::ErrorKind::kMalformed;
  } cases[] = {
      {"# c\n\n0001 Single space\n", "line 2: malformatted line \"0001 Single space\""},
      {"0001\tTab\"quote\n", "line 0: malformatted line \"0001\\tTab\\\"quote\""},
      {"12345  Too big\n", "line 0: malformatted id \"12345\": strconv.ParseUint: parsing \"12345\": value out of range"},
      {"12g4  Bad\n", "line 0: malformatted id \"12g4\": strconv.ParseUint: parsing \"12g4\": invalid syntax"},
      {"\t\t  No id\n", "line 0: malformatted id \"\": strconv.ParseUint: parsing \"\": invalid syntax"},
      {"\t0001  Orphan\n", "line 0: product line without vendor line"},
      {"0001  V\n\t\t0002  Orphan\n", "line 1: interface line without device line"},
      {"0001  V\n\t0002  P\n\t\t\t0003  Deep\n", "line 2: too many levels of nesting for vendor block"},
      {"C 03  HID\n\t\t01  Orphan\n", "line 1: protocol line without subclass line"},
      {"C 03  HID\n\t\t\t01  Deep\n", "line 1: too many levels of nesting for class"},
      {"0001  " + longName + "\n" + "0002  " + longName + "n\n", "line 1: line too long", platform::ErrorKind::kTooLarge},
      {"0001  " + std::string(504, 'n') + "\r\n" + "0002  " + std::string(505, 'n') + "\r\n", "line 1: line too long",
       platform::ErrorKind::kTooLarge},
      {"0001  " + longName + "n", "line 0: line too long", platform::ErrorKind::kTooLarge},
  };
  for (const auto& c : cases) ExpectRefused(c.text, c.error, c.kind);
}

TEST(UsbIds, KindSticksToTheLinesAfterIt) {
  // After "C", an unkinded line at level one is a subclass line.
  const ParseResult r = Parse("C 03  HID\nC 04  Other\n\t01  Sub\n");
  ASSERT_TRUE(r) << r.Failure().Text();
  EXPECT_EQ(r->SubClass(r->Class(4).value(), 1).value().name, "Sub");
  // A separate call starts with the vendor kind again, although the list before it ended among
  // classes. The kind therefore belongs to one parse and is not carried into the next.
  std::istringstream in("0001  V\n");
  const ParseResult vendor = ParseIDs(in);
  ASSERT_TRUE(vendor) << vendor.Failure().Text();
  EXPECT_EQ(vendor->VendorCount(), 1u);
}

// The third case shows that a skipped section does not swallow a line naming its own kind: "C"
// under "AT" is read as a subclass line and fails.
TEST(UsbIds, SubclassWithoutClassFails) {
  // A line that names the class kind at level one is a subclass line, with no class line above it.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"\tC 01  Sub\n", "line 0: subclass line without class line"},
      {"0001  V\n\tC 01  Sub\n", "line 1: subclass line without class line"},
      {"# c\nAT 0100  Terminal\n\tC 01  Sub\n", "line 2: subclass line without class line"},
  };
  for (const auto& c : cases) ExpectRefused(c.text, c.error);
}

TEST(UsbIds, RealPublicListParsesCompletely) {
  std::ifstream file("/usr/share/misc/usb.ids", std::ios::binary);
  if (!file) GTEST_SKIP() << "hwdata's usb.ids is not on this machine (the Windows test run has no /usr/share)";
  const ParseResult r = ParseIDs(file);
  ASSERT_TRUE(r) << r.Failure().Text();
  // A lower bound, because the number of vendors depends on which edition of the list the machine
  // has installed.
  EXPECT_GT(r->VendorCount(), 2000u);
  const auto names = [&](uint16_t v, uint16_t p) { return usbids::LookupNames(*r, v, p); };
  EXPECT_EQ(names(0x1d6b, 0x0002).vendor, "Linux Foundation");
  EXPECT_EQ(names(0x1d6b, 0x0002).product, "2.0 root hub");
  EXPECT_EQ(names(0x0781, 0x5567).product, "Cruzer Blade");
  EXPECT_EQ(names(0x0403, 0x6001).product, "FT232 Serial (UART) IC");
  // LookupNames puts "Unknown" in place of a missing name. Here the vendor exists and the product
  // does not; the next check asks for a vendor that is absent.
  EXPECT_EQ(names(0x046d, 0xfffe).product, "Unknown");
  EXPECT_EQ(names(0x0000, 0x0000).vendor, "Unknown");
  EXPECT_EQ(r->Class(3).value().name, "Human Interface Device");
}

// The vendor and product names a plain ordered map gives for a list's vendor block: the later of
// two lines with one id wins, and a vendor line starts its vendor afresh.
struct PlainNames {
  std::map<uint16_t, std::string> vendors;
  // Keyed by vendor first, then product, so one vendor's products lie next to each other in
  // ascending order. Both the erasing in ReadPlainly and the search for a vendor's highest id
  // depend on that order.
  std::map<std::pair<uint16_t, uint16_t>, std::string> products;
};

// Gives the expected names without using the parser under test. It checks nothing, so its input
// must be well formed: std::stoul throws on an id that is not a number.
PlainNames ReadPlainly(std::istream& in) {
  PlainNames plain;
  std::string line;
  uint16_t vendor = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Vendor ids are expected in lower-case hex, so a capital letter in the first column can open
    // a section such as "C 03". Reading ends there, and vendor lines after that point would be
    // missed.
    if (std::isupper(static_cast<unsigned char>(line[0]))) break;  // the first section of another kind
    const size_t split = line.find("  ");
    // True for exactly one leading tab. Interface lines have two, so they match neither branch
    // below and are dropped.
    const bool product = line[0] == '\t' && line[1] != '\t';
    if (line[0] != '\t') {
      vendor = static_cast<uint16_t>(std::stoul(line.substr(0, split), nullptr, 16));
      plain.vendors[vendor] = line.substr(split + 2);
      // {vendor, 0} is the smallest key this vendor can have, so the loop starts at its first
      // product and stops at the next vendor. Without the erase, a repeated vendor line would keep
      // products that the parser has discarded.
      for (auto p = plain.products.lower_bound({vendor, 0}); p != plain.products.end() && p->first.first == vendor;) {
        p = plain.products.erase(p);
      }
    } else if (product) {
      // The split position includes the tab: in "\t0002  Name" it is 5, so the id is the 4
      // characters from index 1.
      const auto id = static_cast<uint16_t>(std::stoul(line.substr(1, split - 1), nullptr, 16));
      plain.products[{vendor, id}] = line.substr(split + 2);
    }
  }
  return plain;
}

// A dense list whose vendors reuse each other's product ids and repeat some of their own lines.
std::string DenseList() {
  std::string text;
  // Steps of 7 give 9363 vendors, 0 to 65534, enough to pass the 2000-vendor check in the test
  // that uses this list.
  for (unsigned v = 0; v < 0x10000; v += 7) {
    text += utils::FormatText("%04x  Vendor %d\n", v, v);
    // The mask keeps ids within 16 bits: vendor 5047 gives 5047 * 13 = 65611, which wraps to 75,
    // so its products run from 004b to 0050.
    for (unsigned k = 0; k < 6; ++k) text += utils::FormatText("\t%04x  Product %d of %d\n", (v * 13 + k) & 0xFFFF, k, v);
    if (v % 5 == 0) text += utils::FormatText("\t%04x  Product 0 again\n", (v * 13) & 0xFFFF);
    // Restarting the vendor drops the products written just above and leaves 0001 alone, which
    // exercises replacement in the middle of a large list.
    if (v % 11 == 0) text += utils::FormatText("%04x  Vendor %d again\n\t0001  Its only product\n", v, v);
  }
  return text;
}

// Compares in two directions. Each product the map holds must be found under the same names, then
// all 65536 vendor ids are asked for, so an entry the parser invented or attached to the wrong
// vendor shows up too.
TEST(UsbIds, NamesMatchAPlainMapForEveryIdOfTheList) {
  std::ifstream file("/usr/share/misc/usb.ids", std::ios::binary);
  if (!file) GTEST_SKIP() << "hwdata's usb.ids is not on this machine (the Windows test run has no /usr/share)";
  const std::string publicList((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (const std::string& text : {publicList, DenseList()}) {
    std::istringstream forPlain(text);
    const PlainNames plain = ReadPlainly(forPlain);
    const ParseResult r = Parse(text);
    ASSERT_TRUE(r) << r.Failure().Text();
    ASSERT_GT(plain.vendors.size(), 2000u);
    EXPECT_EQ(r->VendorCount(), plain.vendors.size());
    for (const auto& [ids, name] : plain.products) {
      const auto names = usbids::LookupNames(*r, ids.first, ids.second);
      ASSERT_EQ(names.vendor, plain.vendors.at(ids.first));
      ASSERT_EQ(names.product, name) << ids.first << ":" << ids.second;
    }
    for (unsigned v = 0; v < 0x10000; ++v) {
      const auto known = plain.vendors.find(static_cast<uint16_t>(v));
      // A product id the vendor does not have: one past its highest.
      const auto last = plain.products.lower_bound({static_cast<uint16_t>(v + 1), 0});
      // The entry just before the next vendor's range is this vendor's highest product, provided
      // it belongs to this vendor at all; the comparison of ids settles that.
      const bool hasProducts = last != plain.products.begin() && std::prev(last)->first.first == v;
      const uint16_t missing = hasProducts ? static_cast<uint16_t>(std::prev(last)->first.second + 1) : 0;
      // If the highest id is 0xFFFF, adding one wraps to 0, which the vendor may well have, so the
      // product check is left out.
      const bool missingIsFree = !hasProducts || std::prev(last)->first.second != 0xFFFF;
      const auto names = usbids::LookupNames(*r, static_cast<uint16_t>(v), missing);
      ASSERT_EQ(names.vendor, known == plain.vendors.end() ? "Unknown" : known->second) << v;
      if (missingIsFree) {
        ASSERT_EQ(names.product, "Unknown") << v;
      }
    }
  }
}

TEST(UsbIds, AListBeyondTheBoundsIsRefusedNotHeld) {
  const std::string name(505, 'n');  // the longest a line lets through
  std::string manyEntries, longNames;
  // Each line is vendor 0 with an empty name, so the entry bound is reached without using up name
  // bytes. Lines replacing the same vendor still count as entries. The loop writes one line more
  // than the limit, and that last line is the one reported.
  for (size_t i = 0; i <= usbids::Tables::kMaxEntries; ++i) manyEntries += "0  \n";
  const size_t fitting = usbids::Tables::kMaxNameBytes / name.size();
  for (size_t i = 0; i <= fitting; ++i) longNames += "0001  " + name + "\n";
  const std::string bounds = "the list is larger than the service holds (1000000 entries, 32 MiB of names)";
  ExpectRefused(manyEntries, utils::FormatText("line %d: %s", usbids::Tables::kMaxEntries, bounds),
                platform::ErrorKind::kTooLarge);
  ExpectRefused(longNames, utils::FormatText("line %d: %s", fitting, bounds), platform::ErrorKind::kTooLarge);
  // Dropping 4 characters removes exactly one "0  \n" line, leaving kMaxEntries of them.
  const ParseResult fewer = Parse(manyEntries.substr(4));  // one entry fewer fits
  EXPECT_TRUE(fewer) << fewer.Failure().Text();
  // Room made ahead for the file's size stays within a few megabytes however large it is.
  usbids::Tables reserved;
  reserved.ReserveFor(SIZE_MAX);
  EXPECT_LE(reserved.HeldBytes(), size_t{10} << 20);
}

// LoadUSBIDS takes no path and opens usb.ids in the current directory, so the test moves into a
// scratch directory first. Failures go to stderr rather than to the caller, hence the capturing,
// and CurrentTables can still be dereferenced after each of them.
TEST(UsbIds, LoadPublishesTablesAndSurvivesAMissingFile) {
  testing_support::ScratchDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  testing::internal::CaptureStderr();
  usbids::LoadUSBIDS();
  const std::string missing = testing::internal::GetCapturedStderr();
  EXPECT_NE(missing.find(" load usb ids fail, err: open usb.ids: "), std::string::npos) << missing;
  EXPECT_EQ(usbids::CurrentTables()->VendorCount(), 0u);

  testing_support::WriteFile("usb.ids", "0001  Good\n\t0002  Product\n");
  usbids::LoadUSBIDS();
  EXPECT_EQ(usbids::CurrentTables()->Vendor(1).value().name, "Good");

  // The valid first line matters: the zero count below shows that neither this partly read list
  // nor the tables loaded before it remain in use.
  testing_support::WriteFile("usb.ids", "0001  Good first line\nbroken line\n");
  testing::internal::CaptureStderr();
  usbids::LoadUSBIDS();
  const std::string malformed = testing::internal::GetCapturedStderr();
  EXPECT_NE(malformed.find("load usb ids fail, err: line 1: malformatted line \"broken line\""), std::string::npos);
  EXPECT_EQ(usbids::CurrentTables()->VendorCount(), 0u);  // a malformed file leaves both tables empty
  // Leaves the scratch directory before dir goes out of scope, and gives later tests their
  // relative paths back.
  std::filesystem::current_path(before);
}
