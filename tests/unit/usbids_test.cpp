// The usb.ids parser: line rules, blocks, errors, and the real public list.
#include "usbids/parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.h"

using usbids::ParseIDs;
using usbids::ParseResult;

namespace {
ParseResult Parse(const std::string& text) {
  std::istringstream in(text);
  return ParseIDs(in);
}

// A refused list gives its error and no table at all.
void ExpectRefused(const std::string& text, const std::string& error) {
  const ParseResult r = Parse(text);
  EXPECT_EQ(r.error, error) << text.substr(0, 40);
  EXPECT_TRUE(r.vendors.empty());
  EXPECT_TRUE(r.classes.empty());
}
}  // namespace

TEST(UsbIds, VendorProductAndInterfaceLines) {
  const ParseResult r = Parse(
      "# comment\n\n0001  Fry's Electronics\n\t7778  Counterfeit flash drive [Kingston]\n"
      "\t\t00  Mass storage\n1d6b  Linux Foundation\r\n\t0002  2.0 root hub\r\n");
  ASSERT_EQ(r.error, "");
  const auto& fry = r.vendors.at(1);
  EXPECT_EQ(fry.Name, "Fry's Electronics");
  EXPECT_EQ(fry.Products->at(0x7778).Name, "Counterfeit flash drive [Kingston]");
  EXPECT_EQ(fry.Products->at(0x7778).Interfaces->at(0), "Mass storage");
  EXPECT_EQ(r.vendors.at(0x1d6b).Products->at(2).Name, "2.0 root hub");  // "\r\n" is dropped
  EXPECT_FALSE(r.vendors.at(0x1d6b).Products->at(2).Interfaces.has_value());
}

TEST(UsbIds, ClassBlockAndSkippedSections) {
  const ParseResult r = Parse(
      "0001  Vendor\n"
      "C 03  Human Interface Device\n\t01  Boot Interface Subclass\n\t\t01  Keyboard\n"
      "AT 0100  USB Terminal\n\t0101  skipped as well\n"
      "C 1ff  Cut to eight bits\n");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.vendors.size(), 1u);
  const auto& hid = r.classes.at(3);
  EXPECT_EQ(hid.Name, "Human Interface Device");
  EXPECT_EQ(hid.SubClasses->at(1).Protocols->at(1), "Keyboard");
  EXPECT_EQ(r.classes.at(0xff).Name, "Cut to eight bits");
  EXPECT_EQ(r.classes.size(), 2u);
}

TEST(UsbIds, SameVendorTwiceKeepsOnlyTheSecond) {
  const ParseResult r = Parse("0001  First\n\t0002  Product of first\n0001  Second\n");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.vendors.at(1).Name, "Second");
  EXPECT_FALSE(r.vendors.at(1).Products.has_value());
}

TEST(UsbIds, ErrorsNameTheLineCountedFromZero) {
  const std::string longName(511 - 6, 'n');  // "0001  " + name = 511 characters
  const struct {
    std::string text;
    std::string error;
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
      {"0001  " + longName + "\n" + "0002  " + longName + "n\n", "line 1: line too long"},
      {"0001  " + std::string(504, 'n') + "\r\n" + "0002  " + std::string(505, 'n') + "\r\n", "line 1: line too long"},
      {"0001  " + longName + "n", "line 0: line too long"},
  };
  for (const auto& c : cases) ExpectRefused(c.text, c.error);
}

TEST(UsbIds, KindSticksToTheLinesAfterIt) {
  // After "C", an unkinded line at level one is a subclass line.
  EXPECT_EQ(Parse("C 03  HID\nC 04  Other\n\t01  Sub\n").error, "");
  std::istringstream in("0001  V\n");
  EXPECT_EQ(ParseIDs(in).vendors.size(), 1u);
}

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
  ASSERT_EQ(r.error, "");
  EXPECT_GT(r.vendors.size(), 2000u);
  const auto names = [&](uint16_t v, uint16_t p) { return usbids::LookupNames(usbids::Tables{r.vendors, {}}, v, p); };
  EXPECT_EQ(names(0x1d6b, 0x0002).vendor, "Linux Foundation");
  EXPECT_EQ(names(0x1d6b, 0x0002).product, "2.0 root hub");
  EXPECT_EQ(names(0x0781, 0x5567).product, "Cruzer Blade");
  EXPECT_EQ(names(0x0403, 0x6001).product, "FT232 Serial (UART) IC");
  EXPECT_EQ(names(0x046d, 0xfffe).product, "Unknown");
  EXPECT_EQ(names(0x0000, 0x0000).vendor, "Unknown");
  EXPECT_EQ(r.classes.at(3).Name, "Human Interface Device");
}

TEST(UsbIds, LoadPublishesTablesAndSurvivesAMissingFile) {
  testing_support::ScratchDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  testing::internal::CaptureStderr();
  usbids::LoadUSBIDS();
  const std::string missing = testing::internal::GetCapturedStderr();
  EXPECT_NE(missing.find(" load usb ids fail, err: open usb.ids: "), std::string::npos) << missing;
  EXPECT_TRUE(usbids::CurrentTables()->vendors.empty());

  testing_support::WriteFile("usb.ids", "0001  Good\n\t0002  Product\n");
  usbids::LoadUSBIDS();
  EXPECT_EQ(usbids::CurrentTables()->vendors.at(1).Name, "Good");

  testing_support::WriteFile("usb.ids", "0001  Good first line\nbroken line\n");
  testing::internal::CaptureStderr();
  usbids::LoadUSBIDS();
  const std::string malformed = testing::internal::GetCapturedStderr();
  EXPECT_NE(malformed.find("load usb ids fail, err: line 1: malformatted line \"broken line\""), std::string::npos);
  EXPECT_TRUE(usbids::CurrentTables()->vendors.empty());  // a malformed file leaves both tables empty
  std::filesystem::current_path(before);
}
