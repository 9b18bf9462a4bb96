#pragma once

#include <string>

#include "common/request/config.hpp"

namespace kavro::company {

/// The run configuration of the company data commands: the common one and the endpoint.
struct KAConf : common::KAConf {
  std::string companyEndpoint;
};

KAConf DefaultConfig(const common::GlobalArgs& global);

}  // namespace kavro::company
