[template]
name=Cash receipt
kind=form

[fields]
number=Receipt number
date=Date
payer=Received from
amount=Amount
