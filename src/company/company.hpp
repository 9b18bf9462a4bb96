#pragma once

#include "common/collection_type.hpp"

namespace kavro::company {

/// The company collection type: upload and the collection commands, no download.
extern const common::CollectionType kCollectionType;

}  // namespace kavro::company
