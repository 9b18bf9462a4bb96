#pragma once

#include "common/collection_type.hpp"

namespace kavro::people {

/// The person collection type: the only one with a download.
extern const common::CollectionType kCollectionType;

}  // namespace kavro::people
