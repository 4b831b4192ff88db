// The test helpers and matchers that the test files use unqualified, named
// once in namespace haldrin: the loopback key service, the runs of the built
// program, the shared keys, the run deadline and the gmock matchers. A test
// file that includes this opens with its own subject rather than with a
// list of names.
//
// test_util.h's file helpers are not named here: src/file_io.h has a
// readFile of its own in namespace haldrin, so tests call them as
// test::readFile and test::writeFile.
#pragma once

#include <gmock/gmock.h>

#include "client_test_keys.h"
#include "http_test_server.h"
#include "process_util.h"
#include "test_util.h"

namespace haldrin {

using test::HttpTestServer;
using test::ReceivedRequest;
using test::Reply;

using test::runClient;
using test::RunOptions;
using test::RunResult;

using test::kKeysTarget;
using test::kRedactedKeysPath;
using test::kServerKey;
using test::kUserKey;

using test::runDeadline;

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

} // namespace haldrin
