"""Values the strategy API's argument rules admit."""

# Tenor labels of the yield curve, shortest first.
VALID_TENORS = ["0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y", "6Y", "7Y", "8Y",
                "9Y", "10Y", "15Y", "20Y", "30Y", "40Y", "50Y"]

# Every field a day bar of some instrument kind may hold.
VALID_HISTORY_FIELDS = ["datetime", "open", "high", "low", "close", "volume", "total_turnover",
                        "open_interest", "basis_spread", "settlement", "prev_settlement",
                        "limit_up", "limit_down", "discount_rate", "acc_net_value",
                        "unit_net_value"]

# The catalogue's instrument type texts, then the group words "Stock" and "Fund" and "SF", which
# belongs to the fund group.
VALID_INSTRUMENT_TYPES = ["CS", "ETF", "LOF", "FenjiMu", "FenjiA", "FenjiB", "INDX", "Future",
                          "PublicFund", "SF", "Stock", "Fund"]
