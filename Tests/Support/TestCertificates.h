#pragma once

// Certificates for test servers, valid from a day ago to a day ahead.

#include <atomic>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace testsupport {

// A certificate of `key`, signed by `issuer` with `issuerKey`, or by itself
// without an issuer. `alternativeNames` is its subject alternative name
// ("IP:127.0.0.1", "DNS:a.example,DNS:b.example"); none when empty.
inline X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                             const std::string& alternativeNames, bool isAuthority) {
    static std::atomic<long> serial{1};
    X509* made = X509_new();
    X509_set_version(made, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made), serial++);
    X509_gmtime_adj(X509_getm_notBefore(made), -86400);
    X509_gmtime_adj(X509_getm_notAfter(made), 86400);
    X509_set_pubkey(made, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(made, X509_get_subject_name(issuer ? issuer : made));
    X509V3_CTX extensions;
    X509V3_set_ctx_nodb(&extensions);
    X509V3_set_ctx(&extensions, issuer ? issuer : made, made, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensions, nid, value.c_str());
        X509_add_ext(made, extension, -1);
        X509_EXTENSION_free(extension);
    };
    add(NID_basic_constraints, isAuthority ? "critical,CA:TRUE" : "CA:FALSE");
    if (isAuthority) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!alternativeNames.empty()) add(NID_subject_alt_name, alternativeNames);
    X509_sign(made, issuerKey, EVP_sha256());
    return made;
}

// A server context with a fresh key and its certificate, signed by
// `authority` with `authorityKey`, or by itself (trusted by no one) without one.
inline SSL_CTX* makeServerContext(const std::string& commonName, const std::string& alternativeNames,
                                  X509* authority, EVP_PKEY* authorityKey) {
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    X509* server = makeCertificate(serverKey, commonName, authority, authority ? authorityKey : serverKey,
                                   alternativeNames, false);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, server);
    SSL_CTX_use_PrivateKey(context, serverKey);
    X509_free(server);
    EVP_PKEY_free(serverKey);
    return context;
}

}  // namespace testsupport
