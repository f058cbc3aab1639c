/*
 * Builds a gzip-compressed tar in memory from a list of entries, using libarchive, and returns its
 * raw bytes as a string. Each Entry's kind letter picks the header fields to fill, and names and
 * link targets are passed on as given, so paths with dot-dot can be written.
 */
#pragma once
// Small gzip tar archives built in memory, with the entry kinds a hostile
// bundle may carry.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace vostrel::releasetest {

struct Entry {
  Entry(std::string n, char k = 'f', std::string d = "", std::string l = "")
      : name(std::move(n)), kind(k), data(std::move(d)), link(std::move(l)) {}
  std::string name;
  char kind;  // f file, d directory, l symbolic link, h hard link, c character device
  std::string data;
  std::string link;
};

inline std::string Tar(const std::vector<Entry>& entries) {
  // libarchive writes into this fixed buffer and cannot grow it, so room is reserved up front: two
  // entries of 4 bytes get 65536 + 2 * 1028 = 67592 bytes.
  size_t total = 1 << 16;
  for (const auto& e : entries) total += e.data.size() + 1024;
  std::vector<char> buf(total);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* x = archive_entry_new();
    archive_entry_set_pathname(x, e.name.c_str());
    archive_entry_set_perm(x, 0644);
    switch (e.kind) {
      case 'd':
        archive_entry_set_filetype(x, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(x, AE_IFLNK);
        archive_entry_set_symlink(x, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(x, AE_IFREG);
        archive_entry_set_hardlink(x, e.link.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(x, AE_IFCHR);
        break;
      default:
        archive_entry_set_filetype(x, AE_IFREG);
        // The size goes into the header, so it must be set before the header is written and match
        // the data that follows.
        archive_entry_set_size(x, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, x);
    if (e.kind == 'f') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(x);
  }
  // Closing flushes the compressor and the end of the archive, so used is read after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace vostrel::releasetest
