// Return addresses from glibc's backtrace(). Names from each module's ELF symbol table, read
// straight from the file; source lines for the program's own frames from addr2line (binutils),
// which reads the debugging information and is given a time bound.
#include "os/stack_trace.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace zvr::os {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

struct Module {
  std::string path;       // as the report names it
  std::string read_path;  // what to open here: the program itself through /proc, even if replaced on disk
  uintptr_t bias = 0;     // load address minus link-time address
  std::vector<std::pair<uintptr_t, uintptr_t>> segments;  // loaded [begin, end)
  bool program = false;
};

std::vector<Module> loaded_modules() {
  std::vector<Module> mods;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto& out = *static_cast<std::vector<Module>*>(data);
        Module m;
        m.bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) m.segments.push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
        }
        if (info->dlpi_name && *info->dlpi_name) {
          m.path = m.read_path = info->dlpi_name;
        } else if (out.empty()) {
          // The first entry, without a name, is the program.
          char buf[4096];
          ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
          m.path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "/proc/self/exe";
          m.read_path = "/proc/self/exe";
          m.program = true;
        } else {
          return 0;  // the kernel's vDSO: no file
        }
        out.push_back(std::move(m));
        return 0;
      },
      &mods);
  return mods;
}

const Module* module_of(const std::vector<Module>& mods, uintptr_t pc) {
  for (const auto& m : mods)
    for (const auto& [begin, end] : m.segments)
      if (pc >= begin && pc < end) return &m;
  return nullptr;
}

// A read-only view of a whole file.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  // Whether [offset, offset + count * each) lies within the file.
  bool holds(uint64_t offset, uint64_t count, uint64_t each) const {
    if (offset > size_) return false;
    return each == 0 || count <= (size_ - offset) / each;
  }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Names the link-time addresses `wanted` (module-relative, as `bias` gives them) from the
// module's symbol table (.symtab, else .dynsym): the function whose extent holds each address.
// Every offset and count is checked against the file before it is read.
std::vector<std::string> names_from_symbols(const std::string& path, const std::vector<uintptr_t>& wanted) {
  std::vector<std::string> names(wanted.size());
  MappedFile f(path);
  const unsigned char* d = f.data();
  if (!d || !f.holds(0, 1, sizeof(Elf64_Ehdr))) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, d, sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      !f.holds(eh.e_shoff, eh.e_shnum, sizeof(Elf64_Shdr))) {
    return names;
  }
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, d + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  std::optional<Elf64_Shdr> table;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_type == SHT_SYMTAB) {
      table = sh;
      break;
    }
    if (sh.sh_type == SHT_DYNSYM && !table) table = sh;
  }
  if (!table || table->sh_entsize != sizeof(Elf64_Sym) || table->sh_link >= eh.e_shnum) return names;
  const uint64_t count = table->sh_size / sizeof(Elf64_Sym);
  const Elf64_Shdr strings = section(table->sh_link);
  if (!f.holds(table->sh_offset, count, sizeof(Elf64_Sym)) || !f.holds(strings.sh_offset, strings.sh_size, 1)) {
    return names;
  }
  const char* strtab = reinterpret_cast<const char*>(d + strings.sh_offset);
  std::vector<uint32_t> found(wanted.size(), 0);  // the symbol's name offset; 0 is the empty name
  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Sym sym;
    std::memcpy(&sym, d + table->sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
    const int type = ELF64_ST_TYPE(sym.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_size == 0 ||
        sym.st_name == 0 || sym.st_name >= strings.sh_size) {
      continue;
    }
    for (size_t k = 0; k < wanted.size(); ++k) {
      if (wanted[k] >= sym.st_value && wanted[k] - sym.st_value < sym.st_size) found[k] = sym.st_name;
    }
  }
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (!found[k]) continue;
    // A name must end inside its table.
    const char* name = strtab + found[k];
    if (::memchr(name, '\0', strings.sh_size - found[k])) names[k] = demangle(name);
  }
  return names;
}

// `argv` run with its output read until it ends or `deadline` passes; then it is killed and what
// it wrote so far is returned. Its own process group, so that whatever it started goes with it.
std::string run_until(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawnattr_init(&attr);
  // The calling thread may block signals the helper should take as usual.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  std::string text;
  if (spawned != 0) {
    ::close(fds[0]);
    return text;
  }
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!ended) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

}  // namespace

int capture_stack(void** frames, int max) {
  if (max <= 0) return 0;
  void* all[257];
  const int want = max < 256 ? max + 1 : 256;
  int n = ::backtrace(all, want);
  // Not a tail call: the first address is then always this function's own, and is left out.
  asm volatile("" ::: "memory");
  int out = 0;
  for (int i = 1; i < n && out < max; ++i) frames[out++] = all[i];
  return out;
}

std::vector<FrameSymbol> symbolize_stack(void* const* frames, int count, std::chrono::milliseconds line_budget) {
  const auto deadline = std::chrono::steady_clock::now() + line_budget;
  std::vector<FrameSymbol> out(count > 0 ? static_cast<size_t>(count) : 0);
  const auto mods = loaded_modules();
  std::map<const Module*, std::vector<size_t>> by_module;
  for (size_t i = 0; i < out.size(); ++i) {
    // A return address points after the call; one byte back names the calling line.
    const uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
    const Module* m = module_of(mods, pc);
    if (!m) continue;
    out[i].module = m->path;
    out[i].offset = pc - m->bias;
    by_module[m].push_back(i);
  }
  for (const auto& [m, entries] : by_module) {
    std::vector<uintptr_t> offsets;
    for (size_t i : entries) offsets.push_back(out[i].offset);
    auto names = names_from_symbols(m->read_path, offsets);
    for (size_t k = 0; k < entries.size(); ++k) out[entries[k]].name = std::move(names[k]);
  }
  // Source lines only for the program's own code: the libraries have no debugging information
  // installed, and reading the program's is what takes the time.
  for (const auto& [m, entries] : by_module) {
    if (!m->program) continue;
    std::vector<std::string> argv{"addr2line", "-C", "-f", "-e", m->path};
    char buf[32];
    for (size_t i : entries) {
      std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(out[i].offset));
      argv.emplace_back(buf);
    }
    std::istringstream lines(run_until(argv, deadline));
    for (size_t i : entries) {
      std::string fn, where;
      if (!std::getline(lines, fn) || !std::getline(lines, where) || lines.eof()) break;
      // For code inlined into its caller the debugging information names the inner function.
      if (fn != "??") out[i].name = fn;
      size_t colon = where.rfind(':');
      if (colon != std::string::npos && where.compare(0, 2, "??") != 0) {
        out[i].file = where.substr(0, colon);
        out[i].line = std::strtoul(where.c_str() + colon + 1, nullptr, 10);
      }
    }
  }
  return out;
}

}  // namespace zvr::os
