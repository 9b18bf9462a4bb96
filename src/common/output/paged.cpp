#include "common/output/paged.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/console.hpp"
#include "base/files.hpp"
#include "common/output/page_file.hpp"

namespace kavro::common {
namespace {

struct SplitPath {
  std::string base;
  std::string extension;
};

// "out.json" -> {"out", ".json"}; any other name keeps no extension.
SplitPath splitOutputPath(const std::string& path) {
  const std::string json = ".json";
  if (path.size() >= json.size() &&
      path.compare(path.size() - json.size(), json.size(), json) == 0) {
    return {path.substr(0, path.size() - json.size()), json};
  }
  return {path, ""};
}

}  // namespace

bool IsOutputFile(const std::string& outputPath, std::int64_t pageSize, const std::string& path) {
  if (base::SameFile(outputPath, path)) return true;
  if (pageSize < 1) return false;
  // A page is "<base>.<n><ext>" beside the output path.
  const SplitPath name = splitOutputPath(outputPath);
  const std::filesystem::path typedBase(name.base);
  const std::filesystem::path pageDir = typedBase.parent_path();
  const std::filesystem::path candidate = base::ResolvedPath(path);
  if (candidate.parent_path() != base::ResolvedPath(pageDir.empty() ? "." : pageDir.string())) {
    return false;
  }
  const std::string prefix = typedBase.filename().string() + ".";
  const std::string file = candidate.filename().string();
  if (file.size() <= prefix.size() + name.extension.size() || !file.starts_with(prefix) ||
      !file.ends_with(name.extension)) {
    return false;
  }
  const std::string_view number = std::string_view(file).substr(
      prefix.size(), file.size() - prefix.size() - name.extension.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string bytesToHuman(std::uint64_t nBytes) {
  if (nBytes > 100'000'000) {
    return fmt::format("{:.2f} gb", static_cast<double>(nBytes) / 1'000'000'000.0);
  }
  if (nBytes > 100'000) {
    return fmt::format("{:.2f} mb", static_cast<float>(nBytes) / 1'000'000.0f);
  }
  if (nBytes < 1'000) return fmt::format("{} bytes", nBytes);
  return fmt::format("{:.2f} kb", static_cast<float>(nBytes) / 1'000.0f);
}

void WriteOutput(base::TaskGroup& group, base::ChannelPtr<std::string> items,
                 std::string outputPath, std::int64_t pageSize, bool silent,
                 base::Console& console) {
  group.Go([&group, &console, items, outputPath, pageSize,
            silent](std::stop_token stop) -> base::Error {
    const SplitPath name = splitOutputPath(outputPath);
    // A stream (standard output, a pipe) takes every page, one document after another: there
    // is no file beside it to hold the others.
    const bool stream = base::IsStreamPath(outputPath);
    auto pageName = [&](std::int64_t index) {
      if (stream) return outputPath;
      return fmt::format("{}.{}{}", name.base, index, name.extension);
    };
    // A run ended by a fatal error keeps only the pages completed before it: the page begun is
    // dropped, and nothing is printed that would read as the run's normal end.
    auto aborting = [&] { return stop.stop_requested() && group.Aborting(); };
    // Pages are written as their items come. Only the first page of a paged output waits for
    // its name, beside it: "<base>.0" once it fills, the plain name when it stays the only one.
    PageFile page;
    std::int64_t index = 0;
    std::uint64_t totalBytes = 0;
    base::Error err;
    std::string item;
    while (items->Recv(item)) {
      if (aborting()) return base::Cancelled();
      if (page.count() == 0) {
        err = page.Start(pageSize < 1 || index == 0 ? name.base + name.extension : pageName(index));
        if (err) return err;
      }
      if ((err = page.Add(item))) return err;
      if (pageSize >= 1 && page.count() == pageSize) {
        if (aborting()) return base::Cancelled();
        totalBytes += page.Finish(pageName(index), pageSize, pageSize * index, err);
        if (err) return err;
        ++index;
      }
    }
    if (aborting()) return base::Cancelled();
    if (page.count() == 0) {
      console.Err("terminating\n");
      return stop.stop_requested() ? base::Cancelled() : base::Error{};
    }
    std::string file = index > 0 ? pageName(index) : name.base + name.extension;
    totalBytes += page.Finish(file, pageSize, pageSize * index, err);
    if (err) return err;
    if (!silent) {
      if (index == 0) {
        console.Out(fmt::format("wrote output of {} to {}\n", bytesToHuman(totalBytes), file));
      } else {
        console.Out(fmt::format("wrote {} outputs with total size of {}\n", index + 1,
                                bytesToHuman(totalBytes)));
      }
    }
    return {};
  });
}

}  // namespace kavro::common
