# What both packages call the product: the Debian package (package.cmake) and the Windows
# installer (windows/, through product.json in the Windows build). The version is the
# project's own.
set(ZC_PACKAGE_NAME zorvicam)
set(ZC_PRODUCT_NAME "Nimbrel Zorvicam Bridge")
set(ZC_MANUFACTURER "Nimbrel")
set(ZC_PACKAGE_SUMMARY "bridge from a K210 camera board to the browser, and a K210 flasher")
# The Windows installer's upgrade code: the same for every version, so that a newer package
# replaces an installed older one. Never change it.
set(ZC_MSI_UPGRADE_CODE "F0C3CB9A-420B-4A1E-9D45-4FED229C8A5F")
