#pragma once
// Shared helpers of the account tests: HTTP credentials with a prompt that
// answers at once, and accounts on a development server.

#include "libsync/account.h"
#include "libsync/creds/httpcredentials.h"

namespace AccountTest {

// HTTP credentials whose password prompt ends at once without a new password.
class PromptlessHttpCredentials : public FRW::HttpCredentials
{
public:
    using FRW::HttpCredentials::HttpCredentials;
    void askFromUser() override { emit asked(); }
};

}
