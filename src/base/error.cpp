#include "base/error.hpp"

#include <exception>
#include <filesystem>
#include <ios>
#include <new>
#include <stdexcept>
#include <system_error>

namespace kavro::base {

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::length_error&) {
    // A size past what a container can hold: the same failure, met before asking for memory.
    return "out of memory";
  } catch (const std::ios_base::failure& e) {
    return e.code().message();
  } catch (const std::filesystem::filesystem_error& e) {
    return e.code().message();
  } catch (const std::system_error& e) {
    // The program's own system errors carry their context (see TaskGroup::Go); those of the
    // standard library have no text of their own beyond the reason.
    return e.what();
  } catch (...) {
    return "internal error";
  }
}

}  // namespace kavro::base
