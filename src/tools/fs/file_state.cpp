#include "tools/fs/file_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <map>
#include <unordered_map>

#include "platform/clock.h"
#include "tools/tool_context.h"

namespace tolva::tools {

namespace {

// A map that remembers the order in which keys arrived. Rewriting a key keeps its
// place; `touch` moves it to the back (most recent).
template <class V>
class OrderedMap {
 public:
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  V& put(const std::string& key, V value) {
    if (V* existing = find(key)) return *existing = std::move(value);
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
    return order_.back().second;
  }
  void touch(const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) order_.splice(order_.end(), order_, it->second);
  }
  // Drops the earliest keys until at most `cap` remain.
  void trim(size_t cap) {
    while (order_.size() > cap) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
  }
  size_t size() const { return order_.size(); }

 private:
  std::list<std::pair<std::string, V>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

struct ReadStamp {
  double mtime = 0;  // the file's modification time when it was read
  double read_at = 0;
  bool partial = false;
};

struct LastWriter {
  std::string task;
  double written_at = 0;
};

// Seconds since the epoch as a float, the way stat results are compared; nullopt when
// the file cannot be examined.
std::optional<double> mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace

struct FileStateRegistry::State {
  Limits limits;
  mutable std::mutex mu;  // guards tasks and writers
  OrderedMap<OrderedMap<ReadStamp>> tasks;
  OrderedMap<LastWriter> writers;
  mutable std::mutex locks_mu;  // guards locks
  std::map<std::string, std::shared_ptr<std::mutex>> locks;

  void stamp(const std::string& task, const std::string& path, double mtime, bool partial) {
    OrderedMap<ReadStamp>* reads = tasks.find(task);
    if (!reads) reads = &tasks.put(task, {});
    tasks.touch(task);
    reads->put(path, ReadStamp{mtime, clock::now_epoch(), partial});
    reads->trim(limits.paths_per_task);
    tasks.trim(limits.tasks);
  }
};

FileStateRegistry::Locks& FileStateRegistry::Locks::operator=(Locks&& other) noexcept {
  if (this != &other) {
    release();
    paths_ = std::move(other.paths_);
    held_ = std::move(other.held_);
    other.paths_.clear();
    other.held_.clear();
  }
  return *this;
}

FileStateRegistry::Locks::~Locks() { release(); }

void FileStateRegistry::Locks::release() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
  held_.clear();
  paths_.clear();
}

FileStateRegistry::FileStateRegistry() : FileStateRegistry(Limits{}) {}

FileStateRegistry::FileStateRegistry(Limits limits) : state_(std::make_unique<State>()) { state_->limits = limits; }

FileStateRegistry::~FileStateRegistry() = default;

FileStateRegistry& FileStateRegistry::global() {
  static auto* registry = new FileStateRegistry();
  return *registry;
}

bool FileStateRegistry::disabled() {
  const char* value = std::getenv("TOLVA_DISABLE_FILE_STATE_GUARD");
  return value && std::string_view(value) == "1";
}

FileStateRegistry::Locks FileStateRegistry::lock_path(const std::string& path) { return lock_paths({path}); }

FileStateRegistry::Locks FileStateRegistry::lock_paths(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::shared_ptr<std::mutex>> mutexes;
  {
    std::lock_guard guard(state_->locks_mu);
    auto& locks = state_->locks;
    if (locks.size() >= state_->limits.idle_locks) {
      // Only the map holds an idle lock: nobody has it or waits for it, since a waiter
      // keeps its own reference.
      std::erase_if(locks, [](const auto& entry) { return entry.second.use_count() == 1; });
    }
    for (const auto& path : paths) {
      auto& slot = locks[path];
      if (!slot) slot = std::make_shared<std::mutex>();
      mutexes.push_back(slot);
    }
  }
  Locks held;
  for (size_t i = 0; i < paths.size(); ++i) {
    mutexes[i]->lock();
    held.held_.push_back(mutexes[i]);
    held.paths_.push_back(paths[i]);
  }
  return held;
}

void FileStateRegistry::record_read(const std::string& task, const std::string& path, bool partial) {
  if (disabled()) return;
  std::optional<double> mtime = mtime_of(path);
  if (!mtime) return;
  std::lock_guard guard(state_->mu);
  state_->stamp(task, path, *mtime, partial);
}

void FileStateRegistry::note_write(const std::string& task, const std::string& path) {
  if (disabled()) return;
  std::optional<double> mtime = mtime_of(path);
  if (!mtime) return;
  std::lock_guard guard(state_->mu);
  state_->writers.put(path, LastWriter{task, clock::now_epoch()});
  state_->writers.trim(state_->limits.global_writers);
  state_->stamp(task, path, *mtime, false);
}

std::optional<std::string> FileStateRegistry::check_stale(const std::string& task, const std::string& path) const {
  if (disabled()) return std::nullopt;
  std::optional<double> mtime = mtime_of(path);
  std::lock_guard guard(state_->mu);
  const OrderedMap<ReadStamp>* reads = state_->tasks.find(task);
  const ReadStamp* stamp = reads ? reads->find(path) : nullptr;
  const LastWriter* writer = state_->writers.find(path);
  if ((!stamp && !writer) || !mtime) return std::nullopt;
  bool other_writer = writer && writer->task != task;
  if (other_writer && !stamp) {
    return path +
           " was modified by another Tolva worker, but this worker never read it. Read the file before writing to "
           "avoid overwriting concurrent changes.";
  }
  if (other_writer && writer->written_at > stamp->read_at) {
    return path + " was modified by another Tolva worker after this worker last read it. Re-read the file before writing.";
  }
  if (stamp && stamp->mtime != *mtime) {
    return path + " changed on disk since this worker last read it. Re-read the file before writing.";
  }
  if (stamp && stamp->partial) {
    return path +
           " was last read with offset/limit pagination. Read the complete relevant region before overwriting it.";
  }
  if (!stamp) return path + " was not read by this worker. Read it first before writing.";
  return std::nullopt;
}

size_t FileStateRegistry::stamp_count(const std::string& task) const {
  std::lock_guard guard(state_->mu);
  const OrderedMap<ReadStamp>* reads = state_->tasks.find(task);
  return reads ? reads->size() : 0;
}

size_t FileStateRegistry::writer_count() const {
  std::lock_guard guard(state_->mu);
  return state_->writers.size();
}

size_t FileStateRegistry::task_count() const {
  std::lock_guard guard(state_->mu);
  return state_->tasks.size();
}

size_t FileStateRegistry::lock_count() const {
  std::lock_guard guard(state_->locks_mu);
  return state_->locks.size();
}

std::string file_state_task(const ToolContext& context) {
  if (!context.address.turn_id.empty()) return context.address.turn_id;
  return context.address.session_id;
}

}  // namespace tolva::tools
