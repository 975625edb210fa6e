# The product's version in the four-number form of Windows' version resource and the INF.
set(HVX_VERSION_FOUR "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
