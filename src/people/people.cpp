#include "people/people.hpp"

namespace kavro::people {

KAConf DefaultConfig(const common::GlobalArgs& global) {
  return KAConf{common::DefaultConfig(global), "/v2/people"};
}

}  // namespace kavro::people
