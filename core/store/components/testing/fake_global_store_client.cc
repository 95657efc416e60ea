/*
 * Anchors the constructor and destructor of the combined fake in one translation unit.
 */
#include "core/store/components/testing/fake_global_store_client.h"

namespace marrowgate::store::components::testing {

FakeGlobalStoreClient::FakeGlobalStoreClient() = default;
FakeGlobalStoreClient::~FakeGlobalStoreClient() = default;

}  // namespace marrowgate::store::components::testing
