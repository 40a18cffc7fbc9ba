#pragma once

class Log {};
