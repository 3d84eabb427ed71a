# Hosts of the deployment the client talks to. Built into the option defaults
# (engine/config/deploy.h.in); tests never reach them: they point the client at the local
# service through OVERRIDE_<option> and ZELVO_EMERGENCY_URL.
set(ZELVO_API_HOSTS "{api1.zelvo.net,api2.zelvo.net}" CACHE STRING "alternative API hosts")
set(ZELVO_XFER_HOSTS "{xfer1.zelvo.net,xfer2.zelvo.net,xfer3.zelvo.net,xfer4.zelvo.net}" CACHE STRING "alternative transfer hosts")
set(ZELVO_EMERGENCY_HOST "emergency.zelvo.net" CACHE STRING "host of the emergency API endpoint")
set(ZELVO_WEBPANEL_HOST "app.zelvo.net" CACHE STRING "web control panel")
set(ZELVO_HELP_HOST "help.zelvo.net" CACHE STRING "help web site")
set(ZELVO_DOWNLOAD_HOST "download.zelvo.net" CACHE STRING "download web site")
set(ZELVO_MAIN_HOST "www.zelvo.net" CACHE STRING "main web site")
set(ZELVO_PKG_PLATFORM "linux" CACHE STRING "platform part of the update package path")
configure_file(${CMAKE_SOURCE_DIR}/engine/config/deploy.h.in ${CMAKE_BINARY_DIR}/engine/gen/deploy.h @ONLY)
