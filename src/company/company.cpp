#include "company/company.hpp"

namespace kavro::company {

KAConf DefaultConfig(const common::GlobalArgs& global) {
  return KAConf{common::DefaultConfig(global), "/v2/company"};
}

}  // namespace kavro::company
