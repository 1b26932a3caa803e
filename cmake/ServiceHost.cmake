# Everything the client knows about the service is derived here from one
# setting, so a build for another host cannot end up half-renamed.

set(K7M_SERVICE_HOST "k7m.example" CACHE STRING
    "Host name of the meeting service; the meeting page is https://<host>/voice/")

if(NOT K7M_SERVICE_HOST MATCHES "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$")
  message(FATAL_ERROR
    "K7M_SERVICE_HOST='${K7M_SERVICE_HOST}' is not a lower-case DNS name with at least two labels")
endif()

string(REPLACE "." ";" _k7m_labels "${K7M_SERVICE_HOST}")
list(REVERSE _k7m_labels)
list(JOIN _k7m_labels "." _k7m_reversed)
set(K7M_APP_IDENTIFIER "${_k7m_reversed}.voice")
list(GET _k7m_labels 1 K7M_COMPANY_NAME)
if(NOT K7M_COMPANY_NAME STREQUAL "k7m")
  message(FATAL_ERROR
    "K7M_SERVICE_HOST='${K7M_SERVICE_HOST}' gives the company name '${K7M_COMPANY_NAME}'; "
    "the executable's version block must name the company 'k7m', so the host must be k7m.<tld>")
endif()

set(K7M_PRODUCT_NAME "K7M Voice")
# The product's Russian name: the window title, the tray tooltip, the
# meeting page's title outside a call, the offline page's title.
set(K7M_APP_TITLE "K7M Голос")
# The phrases the page bridge writes into the title for the microphone in a
# call, and the tray reads back from it: one pair, written out here for both.
set(K7M_MIC_OFF_PHRASE "микрофон выключен")
set(K7M_MIC_ON_PHRASE "микрофон включён")
set(K7M_VERSION "${PROJECT_VERSION}")
set(K7M_MEETING_PAGE_URL "https://${K7M_SERVICE_HOST}/voice/")
# The hosts whose pages load in the window and get the page bridge: one list,
# written out here for the native rule (build_config.h) and the bridge script.
set(K7M_ALLOWED_HOSTS "${K7M_SERVICE_HOST}" "www.${K7M_SERVICE_HOST}")
list(LENGTH K7M_ALLOWED_HOSTS K7M_ALLOWED_HOST_COUNT)
list(JOIN K7M_ALLOWED_HOSTS "\", \"" _k7m_hosts)
set(K7M_ALLOWED_HOSTS_LIST "\"${_k7m_hosts}\"")
set(K7M_DESCRIPTION "Лёгкий настольный клиент для голосовых встреч ${K7M_SERVICE_HOST}/voice")
set(K7M_NO_LINK_MESSAGE
    "В буфере обмена нет ссылки вида ${K7M_SERVICE_HOST}/voice/#… — скопируйте приглашение и попробуйте снова.")
set(K7M_OFFLINE_TEXT "Не удалось открыть ${K7M_SERVICE_HOST}. Проверьте интернет и попробуйте снова.")
set(K7M_AUTHORS "K7M Voice developers")
set(K7M_COPYRIGHT "Copyright (C) 2026 K7M Voice developers")

message(STATUS "K7M service host: ${K7M_SERVICE_HOST} (identifier ${K7M_APP_IDENTIFIER})")
