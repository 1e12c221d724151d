# Deployment settings compiled into the executable. The defaults are reserved `.example` names;
# a release build sets the real ones on the CMake command line.
set(VL_IDENTIFIER "app.kestrava.desktop" CACHE STRING "Reverse-domain application identifier")
# The API host and the two update hosts may carry a port (host:port), for loopback test
# deployments; every place that names them takes the value as written.
set(VL_API_HOST "api.kestrava.example" CACHE STRING "Backend web service host, optionally with :port")
set(VL_FONT_CSS_HOST "fonts.kestrava.example" CACHE STRING "Web font style sheet host")
set(VL_FONT_FILES_HOST "fontfiles.kestrava.example" CACHE STRING "Web font files host")
set(VL_RTC_DOMAIN "rtc.kestrava.example" CACHE STRING "Real-time media domain")
set(VL_CALL1_DOMAIN "call1.kestrava.example" CACHE STRING "First video-call domain")
set(VL_CALL2_DOMAIN "call2.kestrava.example" CACHE STRING "Second video-call domain")
set(VL_STUDIO_HOST "studio.kestrava.example" CACHE STRING "Studio site host")
set(VL_UPDATE_HOST_1 "updates1.kestrava.example" CACHE STRING "First update-manifest host, optionally with :port")
set(VL_UPDATE_HOST_2 "updates2.kestrava.example" CACHE STRING "Second update-manifest host, optionally with :port")
set(VL_UPDATE_PUBKEY "" CACHE STRING "Release update public key (minisign, base64); empty means the committed key")
# A PEM file of root certificates that the page fetch plugin and the updater trust besides the
# system's bundle; empty: none. Read at configure time and compiled in (no file is read at run
# time). A relative value given on the command line is taken from the folder CMake runs in.
set(VL_EXTRA_CA_FILE "" CACHE FILEPATH "PEM root certificates trusted besides the system's (fetch plugin, updater)")
set(VL_DIST_DIR "${CMAKE_SOURCE_DIR}/dist" CACHE PATH "Web build folder embedded into the executable")
# The SHA-256 digest of the browser archive shipped with the messaging connector, as its runtime
# manifest must name it (64 lower-case hexadecimal characters). A release sets the digest of the
# archive it ships (see README.md); the default is a development value no shipped archive has.
set(VL_WHATSAPP_BROWSER_ARCHIVE_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
  CACHE STRING "SHA-256 of the messaging connector's browser archive (64 lower-case hex)")
