// sfs_tool: makes and reads SFS archives. The build packs the standard icon set with it, and the
// cross-checks in tests/xcheck read and write archives through it.
//
//   sfs_tool pack <archive> <list file> [--base <dir>] [--style <0..7 or name>] [--id <text>]
//                 [--ansi] [--key <text>] [--strip-ext]
//       Writes the files of the list, one a line and in the list's order. A line is "source" or
//       "name=source" (blank lines and lines starting with '#' are skipped); sources are relative
//       to --base (default: the list's folder). Without a name the entry is the source's file
//       name, without its extension under --strip-ext. A name with "\" or "/" goes into
//       subdirectories, made on first use. --ansi writes the "SFSv1.00" form (Windows-1252 names).
//   sfs_tool list <archive>
//       "version", "id" and "crypted" lines, then one line per file in tree order (a directory's
//       subdirectories first, then its files): style, stored size, actual size, the first three
//       stored bytes (printable, else '.'), full path; fields separated by tabs.
//   sfs_tool cat <archive> <name> [--key <text>]
//       Writes the file's content to standard output ("/" or "\" separated path).
//
// Exit code 0 on success, 1 with the error's message on stderr, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Libraries/Strings.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/USFSObject.h"
#include "Libraries/XClasses.h"
#include "Libraries/XLists.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Unicode.h"

namespace {

using namespace vt;

// Only what archives need: the build runs this tool, and it must leave no error log, key file or
// settings behind (the core library's full start-up would make them).
const TInitStep kToolSteps[] = {
    {"Strings", InitStringsModule, FiniStringsModule},
    {"XLists", InitXLists, FiniXLists},
    {"XClasses", InitXClasses, FiniXClasses},
    {"USFSObject", InitSFSObject, nullptr},
};

const char* const kStyleNames[] = {"none", "fastest", "automatic", "rc5", "ucl", "deflate", "lzma", "lzmaexe"};

int Usage() {
  std::fprintf(stderr,
               "usage: sfs_tool pack <archive> <list> [--base dir] [--style s] [--id text] [--ansi] [--key text] "
               "[--strip-ext]\n"
               "       sfs_tool list <archive>\n"
               "       sfs_tool cat <archive> <name> [--key text]\n");
  return 2;
}

TSFSCompressionStyle ParseStyle(const std::string& s) {
  for (int i = 0; i < 8; ++i)
    if (s == kStyleNames[i] || s == std::to_string(i)) return static_cast<TSFSCompressionStyle>(i);
  throw Exception(U("unknown compression style: " + s));
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

std::string BaseName(const std::string& path, bool stripExt) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (stripExt) {
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
  }
  return name;
}

void Pack(const std::string& archive, const std::string& listFile, const std::map<std::string, std::string>& opt) {
  std::string base = opt.count("--base") ? opt.at("--base") : listFile.substr(0, listFile.find_last_of('/') + 1);
  if (base.empty()) base = ".";
  const bool stripExt = opt.count("--strip-ext") != 0;
  const TSFSCompressionStyle style = opt.count("--style") ? ParseStyle(opt.at("--style")) : csAutomatic;
  std::unique_ptr<TSFSObject> sfs(
      TSFSObject::CreateNew(U(archive), opt.count("--ansi") ? SFSOptions({sfsooNonUnicode}) : 0));
  if (opt.count("--id")) sfs->SetIDString(opt.at("--id"));
  if (opt.count("--key")) sfs->SetCryptKey(opt.at("--key"));
  const RawByteString list = LoadStringFromFile(U(listFile));
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    const std::string line = Trim(list.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    const std::string source = eq == std::string::npos ? line : line.substr(eq + 1);
    String name = U(eq == std::string::npos ? BaseName(source, stripExt) : line.substr(0, eq));
    for (Char& c : name)
      if (c == u'/') c = u'\\';
    TSFSDirectory* dir = sfs->Root();
    size_t cut;
    while ((cut = name.find(u'\\')) != String::npos) {
      const String part = name.substr(0, cut);
      name.erase(0, cut + 1);
      if (part.empty()) continue;
      TSFSDirectory* sub = dir->DirectoryByName(part);
      dir = sub ? sub : dir->CreateDirectory(part);
    }
    TSFSFile* file = dir->CreateFile(name);
    file->SetCompressionStyle(style);
    file->SetData(LoadStringFromFile(U(base + "/" + source)));
  }
  sfs->Close();
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) out += (c >= 33 && c < 127) ? c : '.';
  return out;
}

void ListDirectory(TSFSObject* sfs, TSFSDirectory* dir, const std::string& stored) {
  for (int i = 0; i < dir->DirectoryCount(); ++i) ListDirectory(sfs, dir->Directories(i), stored);
  for (int i = 0; i < dir->FileCount(); ++i) {
    TSFSFile* f = dir->Files(i);
    const std::string head =
        f->Size() >= 3 ? stored.substr(static_cast<size_t>(f->Offset()), 3) : std::string();
    std::printf("%d\t%lld\t%lld\t%s\t%s\n", static_cast<int>(f->CompressionStyle()),
                static_cast<long long>(f->Size()), static_cast<long long>(f->ActualSize()), Printable(head).c_str(),
                ToUTF8(dir->FullPath() + u"\\" + f->Name()).c_str());
  }
}

void List(const std::string& archive) {
  const RawByteString bytes = LoadStringFromFile(U(archive));
  std::unique_ptr<TSFSObject> sfs(TSFSObject::CreateFromString(bytes));
  std::printf("version\t%s\nid\t%s\ncrypted\t%d\n", sfs->SFSVersion().c_str(), sfs->IDString().c_str(),
              sfs->HasCryptedFiles() ? 1 : 0);
  ListDirectory(sfs.get(), sfs->Root(), bytes);
}

void Cat(const std::string& archive, const std::string& name, const std::map<std::string, std::string>& opt) {
  std::unique_ptr<TSFSObject> sfs(new TSFSObject(U(archive)));
  if (opt.count("--key")) sfs->SetCryptKey(opt.at("--key"));
  TSFSFile* file = sfs->GetFile(U(name));
  if (!file) throw Exception(U("no such file in the archive: " + name));
  const RawByteString data = file->Data();
  std::fwrite(data.data(), 1, data.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  std::vector<std::string> args;
  std::map<std::string, std::string> opt;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ansi" || a == "--strip-ext") {
      opt[a] = "1";
    } else if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return Usage();
      opt[a] = argv[++i];
    } else {
      args.push_back(a);
    }
  }
  const bool ok = (command == "pack" && args.size() == 2) || (command == "list" && args.size() == 1) ||
                  (command == "cat" && args.size() == 2);
  if (!ok) return Usage();
  InitRuntime();
  RunInitSteps(kToolSteps);
  int rc = 0;
  try {
    if (command == "pack")
      Pack(args[0], args[1], opt);
    else if (command == "list")
      List(args[0]);
    else
      Cat(args[0], args[1], opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  std::fflush(stdout);
  RunFiniSteps(kToolSteps);
  FiniRuntime();
  return rc;
}
