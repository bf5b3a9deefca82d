[template]
name=Monthly balance
kind=report
period=month

[columns]
account=Account
opening=Opening balance
debit=Debit
credit=Credit
closing=Closing balance
