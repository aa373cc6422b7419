#pragma once

#include "orvane_crypto/aes.hpp"
#include "orvane_crypto/curve.hpp"
#include "orvane_crypto/hmac.hpp"
#include "orvane_crypto/init.hpp"
#include "orvane_crypto/pkcs7.hpp"
#include "orvane_crypto/provider.hpp"
#include "orvane_crypto/sha256.hpp"
