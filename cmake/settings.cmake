# Values the deployment chooses. They are fixed when the executable is built; nothing at run time
# can change them. The defaults are placeholders for development builds.
set(CORVANELLE_AUTH_HOST "auth.corvanelle.example" CACHE STRING "production auth upstream host")
set(CORVANELLE_API_HOST "api.corvanelle.example" CACHE STRING "production api upstream host")
set(CORVANELLE_DEV_AUTH_HOST "auth.dev.corvanelle.example" CACHE STRING "development auth upstream host")
set(CORVANELLE_DEV_API_HOST "api.dev.corvanelle.example" CACHE STRING "development api upstream host")
set(CORVANELLE_STORAGE_HOSTS "storage.corvanelle.example;cdn.corvanelle.example" CACHE STRING "image storage hosts (list)")
set(CORVANELLE_PAYMENT_API_HOST "api.payments.example" CACHE STRING "payment provider API host (CSP)")
set(CORVANELLE_PAYMENT_NETWORK_HOST "m.payments.example" CACHE STRING "payment provider network host (CSP)")
set(CORVANELLE_PAYMENT_SCRIPT_HOST "js.payments.example" CACHE STRING "payment provider script host (CSP)")
set(CORVANELLE_PAYMENT_HOOKS_HOST "hooks.payments.example" CACHE STRING "payment provider hooks host (CSP)")
set(CORVANELLE_ERROR_INGEST_DOMAIN "ingest.errors.example" CACHE STRING "error-reporting ingest domain (CSP wildcard)")
set(CORVANELLE_UPDATE_HOST "download.corvanelle.example" CACHE STRING "update manifest host")
set(CORVANELLE_UPDATE_PUBKEY
  "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
  CACHE STRING "minisign public key of updates (standard Base64)")
set(CORVANELLE_CLAUDE_CLIENT_ID "00000000-0000-4000-8000-000000000000" CACHE STRING "public Claude platform client id")
set(CORVANELLE_FRONTEND_DIR "${CMAKE_SOURCE_DIR}/frontend" CACHE PATH "folder of the front end to embed")
set(CORVANELLE_ARTIFACT_SHELL_DIR "${CMAKE_SOURCE_DIR}/src/artifact/shell" CACHE PATH
  "folder of the artifact shell to embed (index.html and shell.js)")

string(REPLACE ";" "\", \"" _storage_hosts_list "${CORVANELLE_STORAGE_HOSTS}")
set(CORVANELLE_STORAGE_HOSTS_INIT "\"${_storage_hosts_list}\"")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(CORVANELLE_ARCH "x86_64")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(CORVANELLE_ARCH "aarch64")
else()
  set(CORVANELLE_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}" CORVANELLE_OS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/corvanelle/build_settings.hpp @ONLY)
