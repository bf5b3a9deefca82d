[template]
name=Invoice
kind=form

[fields]
number=Invoice number
date=Date
customer=Customer
lines=Items
total=Total due
