#pragma once

class WebKitView {};
