#pragma once

#include <string>

#include "common/request/config.hpp"

namespace kavro::people {

/// The run configuration of the people data commands: the common one and the lookup endpoint.
struct KAConf : common::KAConf {
  std::string peopleEndpoint;
};

KAConf DefaultConfig(const common::GlobalArgs& global);

}  // namespace kavro::people
